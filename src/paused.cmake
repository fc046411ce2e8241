# The interleaving tests' copy of the library: the same sources built with
# the pause points in, and one export more (VtSetPauseHook) through which a
# test arms them. It lands in <build>/bin/paused with the test programs that
# use it, so that they load this copy; it is never installed.
set(paused_dir ${CMAKE_BINARY_DIR}/bin/paused)

add_library(vantrell_core_paused STATIC ${core_sources} ${base_sources} common/pause_point.cpp)
target_include_directories(vantrell_core_paused PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(vantrell_core_paused PUBLIC VANTRELL_BUILDING VANTRELL_PAUSE_POINTS)
target_compile_options(vantrell_core_paused PRIVATE -fvisibility=hidden)
if(NOT WIN32)
  target_link_libraries(vantrell_core_paused PUBLIC ${CMAKE_DL_LIBS} pthread)
endif()

add_library(vantrell_paused SHARED ${loader_sources})
target_link_libraries(vantrell_paused PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,vantrell_core_paused>)
target_include_directories(vantrell_paused PUBLIC ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vantrell_paused INTERFACE VANTRELL_PAUSE_POINTS)
target_compile_options(vantrell_paused PRIVATE -fvisibility=hidden)
set_target_properties(vantrell_paused PROPERTIES OUTPUT_NAME vantrell
  RUNTIME_OUTPUT_DIRECTORY ${paused_dir} LIBRARY_OUTPUT_DIRECTORY ${paused_dir}
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/paused)

vantrell_exports(vantrell_paused vantrell_paused vantrell.dll ${VANTRELL_EXPORTS} VtSetPauseHook)
if(NOT WIN32)
  target_link_options(vantrell_paused PRIVATE -Wl,-z,nodelete)
endif()
if(WIN32)
  target_sources(vantrell_paused PRIVATE version.rc)
  set_target_properties(vantrell_paused PROPERTIES PREFIX "")
endif()
