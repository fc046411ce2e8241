# Runs as a CTest fixture around the Windows test programs under Wine.
#   cmake -DACTION=setup -DLIBRARY=<vantrell.dll> -DLOG=<file> -P wine_session.cmake
#   cmake -DACTION=cleanup -DLOG=<file> -P wine_session.cmake
# WINEPREFIX and the other Wine variables come from the test's environment.
#
# setup: creates the prefix on first use, starts a persistent wineserver and
# Wine's services so that the test programs do not each pay for them, turns
# off Wine's crash debugger, and copies the library into system32, where the
# library looks for its own file.
# cleanup: stops that wineserver and everything running in the prefix.

set(prefix "$ENV{WINEPREFIX}")
if(NOT prefix)
  message(FATAL_ERROR "WINEPREFIX is not set")
endif()
find_program(WINE wine REQUIRED)
find_program(WINESERVER wineserver REQUIRED)
find_program(WINEBOOT wineboot REQUIRED)

if(ACTION STREQUAL "setup")
  set(system32 "${prefix}/drive_c/windows/system32")
  file(MAKE_DIRECTORY "${prefix}")
  # Output goes to a log, not to CTest: programs left running in the
  # background must not hold CTest's pipes open.
  # A server still running from an interrupted run makes this a no-op.
  execute_process(COMMAND ${WINESERVER} -p OUTPUT_FILE "${LOG}" ERROR_FILE "${LOG}")
  if(NOT EXISTS "${system32}/kernel32.dll")
    message(STATUS "Creating Wine prefix ${prefix}")
    execute_process(COMMAND ${WINEBOOT} -i RESULT_VARIABLE rc
      OUTPUT_FILE "${LOG}.boot" ERROR_FILE "${LOG}.boot")
    if(NOT rc EQUAL 0 OR NOT EXISTS "${system32}/kernel32.dll")
      message(FATAL_ERROR "wineboot -i failed (${rc}); see ${LOG}.boot")
    endif()
  endif()
  # The first program in a session starts Wine's background services
  # (services.exe, winedevice.exe, explorer.exe), which then live as long as
  # the server. Started here, they inherit the log instead of the pipes of
  # whichever test would come first, so that CTest does not wait on them.
  # That program empties the crash debugger's command. The prefix's default,
  # winedbg --auto, prints a backtrace and can then end the crashed program
  # with exit status 0; with no debugger to start, an unhandled exception
  # ends the program with its exception code. A missing value would mean
  # winedbg again, so the value is set, on every run: a prefix that Wine
  # updates on its first start gets its defaults back.
  execute_process(COMMAND ${WINE} reg add
      "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug"
      /v Debugger /t REG_SZ /d "" /f
    INPUT_FILE /dev/null RESULT_VARIABLE rc
    OUTPUT_FILE "${LOG}.services" ERROR_FILE "${LOG}.services")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot turn off Wine's crash debugger (${rc}); see ${LOG}.services")
  endif()
  file(COPY_FILE "${LIBRARY}" "${system32}/vantrell.dll" RESULT rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot copy ${LIBRARY} into ${system32}: ${rc}")
  endif()
elseif(ACTION STREQUAL "cleanup")
  execute_process(COMMAND ${WINESERVER} -k OUTPUT_FILE "${LOG}.kill" ERROR_FILE "${LOG}.kill")
else()
  message(FATAL_ERROR "ACTION must be setup or cleanup")
endif()
