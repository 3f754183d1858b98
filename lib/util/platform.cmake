# Platform layer, logger and MD5 components of the utility libraries.
korvo_component(korvo_util_platform
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/arch_time.cpp)

korvo_component(korvo_util_log
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/glog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/glog_file.cpp
  DEPS korvo_util_platform)

list(APPEND KORVO_UTIL_PARTS korvo_util_platform korvo_util_log)

# libkorvodds links every component whole-archive, while components also link
# each other plainly through DEPS (ours are the first such dependencies).
# CMake refuses one library with two link features unless the shared library
# says which one wins; that is decided once all components are known.
function(_korvo_whole_archive_override)
  if(TARGET korvodds)
    get_property(_components GLOBAL PROPERTY KORVO_LIB_COMPONENTS)
    string(REPLACE ";" "," _components "${_components}")
    set_property(TARGET korvodds PROPERTY LINK_LIBRARY_OVERRIDE "WHOLE_ARCHIVE,${_components}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}/lib CALL _korvo_whole_archive_override)
