# Runs one Windows test program under Wine as a CTest entry and gives the
# verdict:
#   cmake [-DGTEST=ON] -P wine_run.cmake -- <wine> <program> [arguments...]
# The program's output goes through as it comes. It passes only if it exits
# with status 0 and, with GTEST, its output holds GoogleTest's final summary
# that the tests ran and passed, and no failed test. Under Wine the exit
# status is all a crash leaves, and only the low byte of its exception code
# at that; a program that dies part way through prints no summary, whatever
# its status.
# Arguments are taken one by one after "--" (none may hold a ";").
# A failure's message starts with "Windows test failed: ", which the test's
# FAIL_REGULAR_EXPRESSION matches. A timeout is CTest's: it kills this script and the program below it.

set(command "")
set(seen_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_dashes)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_dashes TRUE)
  endif()
endforeach()
list(LENGTH command count)
if(count LESS 2)
  message(FATAL_ERROR "Windows test failed: usage: cmake [-DGTEST=ON] -P wine_run.cmake -- <wine> <program> [arguments...]")
endif()

execute_process(COMMAND ${command} RESULT_VARIABLE rc
  OUTPUT_VARIABLE output ERROR_VARIABLE output
  ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE)

list(GET command 1 program)
get_filename_component(program "${program}" NAME)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "Windows test failed: ${program} ended with ${rc}")
endif()
if(GTEST)
  if(output MATCHES "\\[  FAILED  \\]")
    message(FATAL_ERROR "Windows test failed: ${program} exited with 0 but reported a failed test")
  endif()
  if(NOT output MATCHES "\n\\[==========\\] [0-9]+ tests? from [0-9]+ test (suites?|cases?) ran\\.[^\n]*\n\\[  PASSED  \\] [0-9]+ tests?\\.")
    message(FATAL_ERROR "Windows test failed: ${program} exited with 0 but printed no GoogleTest summary that all tests passed")
  endif()
endif()
