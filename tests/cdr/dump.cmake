# Tests of the text dumps.
korvo_test(test_cdr_dump
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cdr_dump.cpp
  DEPS korvo_cdr_dump korvo_cdr_sample)
