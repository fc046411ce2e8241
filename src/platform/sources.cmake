# The platform layer's files, one concern each, for the build's system:
#   vantrell_platform_sources  the backend (everything in os.h, tool_anchor.h)
#   vantrell_loader_sources    the loader hooks, linked into the shared library
#   vantrell_platform_libraries the system libraries the backend links
# Included by src/ and by the tests that build their own copy of the backend.
set(concerns last_error time recursive_lock shared_block wake_event liveness started_list library folders tool_anchor)
if(WIN32)
  set(backend ${CMAKE_CURRENT_LIST_DIR}/win32)
  list(APPEND concerns object_namespace)
  set(vantrell_platform_libraries advapi32) # the objects' security descriptors
else()
  set(backend ${CMAKE_CURRENT_LIST_DIR}/posix)
  list(APPEND concerns names elf_check)
  set(vantrell_platform_libraries "")
endif()
list(TRANSFORM concerns PREPEND ${backend}/ OUTPUT_VARIABLE vantrell_platform_sources)
list(TRANSFORM vantrell_platform_sources APPEND .cpp)
set(vantrell_loader_sources ${backend}/loader.cpp)
unset(concerns)
unset(backend)
