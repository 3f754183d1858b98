# Tests of the type support object and its operations.
korvo_test(test_typesupport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_typesupport.cpp
  DEPS korvo_dds_typesupport)
