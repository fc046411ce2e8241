# The export list of a library, written as a Windows .def file (ordinals in
# list order) or a Linux version script, and handed to the linker.

# Writes a generated file only when its content changes: a rewritten .def
# or version script would relink the library on every configure.
function(vantrell_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

# vantrell_exports(<target> <file stem> <dll name> <names...>): exports
# exactly <names> from <target>; the file is <build dir>/<stem>.def or .map,
# and its path is left in <stem>_EXPORT_FILE.
function(vantrell_exports target stem dll)
  if(WIN32)
    set(path ${CMAKE_CURRENT_BINARY_DIR}/${stem}.def)
    set(lines "LIBRARY ${dll}\nEXPORTS\n")
    set(ordinal 1)
    foreach(name IN LISTS ARGN)
      string(APPEND lines "  ${name} @${ordinal}\n")
      math(EXPR ordinal "${ordinal} + 1")
    endforeach()
    vantrell_write_if_changed(${path} "${lines}")
    target_sources(${target} PRIVATE ${path})
    # Undecorated names, and nothing exported but the list.
    target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--exclude-all-symbols)
  else()
    set(path ${CMAKE_CURRENT_BINARY_DIR}/${stem}.map)
    set(lines "{\n  global:\n")
    foreach(name IN LISTS ARGN)
      string(APPEND lines "    ${name};\n")
    endforeach()
    string(APPEND lines "  local: *;\n};\n")
    vantrell_write_if_changed(${path} "${lines}")
    target_link_options(${target} PRIVATE -Wl,--version-script=${path} -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${path})
  endif()
  set(${stem}_EXPORT_FILE ${path} PARENT_SCOPE)
endfunction()
