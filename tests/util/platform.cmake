# Tests of the platform layer, logger and MD5.
korvo_test(test_glog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_glog.cpp ${CMAKE_CURRENT_LIST_DIR}/test_glog_file.cpp
  DEPS korvo_util_log)

korvo_test(test_md5
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_md5.cpp
  DEPS korvo_util_md5)

korvo_test(test_arch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_arch.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_arch_number.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_arch_net.cpp
  DEPS korvo_util_platform)
