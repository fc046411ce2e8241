# Runs examples/app against SDSim (drive 1) and the example plug-in
# (drive 7) in a scratch current directory's SDA folder, and checks what it
# prints:
#   cmake -DAPP=<app> -DSDSIM=<SDSim plug-in> -DEXAMPLE=<SDExample plug-in>
#         -DWORK=<scratch dir> [-DLIBRARY=<library file>] [-DEMULATOR=<wine>]
#         -P run_examples.cmake
# Natively LIBRARY is copied into WORK/lib and loaded from there, so the app
# has shared state and a system SDA folder of its own; under Wine the app
# loads the prefix's system32 copy, as an installed application does.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/SDA)
file(COPY ${SDSIM} ${EXAMPLE} DESTINATION ${WORK}/SDA)
file(WRITE ${WORK}/SDA/SDSim.ini
  "[drive 1]\nimage = card1.img\ncreate = yes\nuser_blocks = 64\nprotected_blocks = 8\nmedia_id = 5654534453494D01\n")

set(env "")
if(LIBRARY)
  file(MAKE_DIRECTORY ${WORK}/lib)
  get_filename_component(real ${LIBRARY} REALPATH)
  file(COPY ${real} DESTINATION ${WORK}/lib)
  get_filename_component(name ${real} NAME)
  file(CREATE_LINK ${name} ${WORK}/lib/libvantrell.so.1 SYMBOLIC)
  set(env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${WORK}/lib)
endif()

execute_process(COMMAND ${env} ${EMULATOR} ${APP}
  WORKING_DIRECTORY ${WORK} TIMEOUT 60
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "app ended with ${rc}")
endif()
foreach(line "drive 1: media ID 5654534453494D01" "drive 7: media ID 4558414D504C4537")
  string(FIND "${out}" "${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "app did not print \"${line}\"")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
