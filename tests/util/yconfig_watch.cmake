# Tests of the configuration file watcher.
korvo_test(test_yconfig_watch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_yconfig_watch.cpp
  DEPS korvo_util_yconfig_watch)
