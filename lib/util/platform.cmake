# Platform layer, logger and MD5 components of the utility libraries.

# libkorvodds links every component whole-archive already, so a component's
# dependency on another one must not reach it a second time (CMake refuses one
# library with two link features, and twice whole-archive defines everything
# twice). Programs and tests linking a component still get its dependencies.
set(_korvo_not_in_shared_lib "$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,korvodds>>")
korvo_component(korvo_util_platform
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/arch_time.cpp)

korvo_component(korvo_util_log
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/glog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/glog_file.cpp
  DEPS "$<${_korvo_not_in_shared_lib}:korvo_util_platform>")

list(APPEND KORVO_UTIL_PARTS korvo_util_platform korvo_util_log)

korvo_component(korvo_util_md5
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/md5.cpp)

list(APPEND KORVO_UTIL_PARTS korvo_util_md5)
