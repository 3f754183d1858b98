# Platform layer, logger and MD5 components of the utility libraries.

korvo_component(korvo_util_platform
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/arch_time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arch_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arch_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arch_number.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arch_socket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arch_nicinfo.cpp
  DEPS Threads::Threads)

korvo_component(korvo_util_log
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/glog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/glog_file.cpp
  DEPS korvo_util_platform)

list(APPEND KORVO_UTIL_PARTS korvo_util_platform korvo_util_log)

korvo_component(korvo_util_md5
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/md5.cpp)

list(APPEND KORVO_UTIL_PARTS korvo_util_md5)
