# The two files made from the one export list (VANTRELL_EXPORTS, in
# src/CMakeLists.txt): the Windows .def file, which gives the ordinals, and
# the Linux version script. The library and the call-trace spy both use them,
# so the spy exports exactly what the library does.

# vantrell_write_def(<file> <dll name> <names...>): ordinals 1, 2, ... in list order.
function(vantrell_write_def file dll)
  set(lines "LIBRARY ${dll}\nEXPORTS\n")
  set(ordinal 1)
  foreach(name IN LISTS ARGN)
    string(APPEND lines "  ${name} @${ordinal}\n")
    math(EXPR ordinal "${ordinal} + 1")
  endforeach()
  file(WRITE ${file} "${lines}")
endfunction()

# vantrell_write_version_script(<file> <names...>): these global, the rest local.
function(vantrell_write_version_script file)
  set(lines "{\n  global:\n")
  foreach(name IN LISTS ARGN)
    string(APPEND lines "    ${name};\n")
  endforeach()
  string(APPEND lines "  local: *;\n};\n")
  file(WRITE ${file} "${lines}")
endfunction()
