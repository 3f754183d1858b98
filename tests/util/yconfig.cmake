# Tests of the YAML configuration tree.
korvo_test(test_yconfig
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_yconfig.cpp
  DEPS korvo_util_yconfig)
