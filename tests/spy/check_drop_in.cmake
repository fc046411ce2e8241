# The spy as a drop-in, run as README.md says: a program linked against the
# library (it asks for libvantrell.so.1) started with
#   LD_LIBRARY_PATH=<build>/spy VANTRELL_REAL_LIBRARY=<path>/libvantrell.so
# must load the spy, which writes a trace and forwards to the real library.
#   cmake -DPROGRAM=<ddtool> -DSPY_DIR=<build>/spy -DLIBRARY=<libvantrell.so>
#         -DWORK=<scratch folder> -P check_drop_in.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(trace ${WORK}/trace.log)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${SPY_DIR} VANTRELL_REAL_LIBRARY=${LIBRARY}
          VANTRELL_TRACE=${trace} ${PROGRAM} raw DDEnumSDDrive cell
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}:\n${out}")
endif()
if(NOT EXISTS ${trace})
  message(FATAL_ERROR "no trace written: the program did not load the spy from ${SPY_DIR}\n${out}")
endif()
file(READ ${trace} text)
foreach(want "\n# real library: ${LIBRARY}\n" " DDSysInit\\(\\) = DD_OK " " DDEnumSDDrive\\(mask=")
  if(NOT text MATCHES "${want}")
    message(FATAL_ERROR "the trace lacks \"${want}\":\n${text}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
