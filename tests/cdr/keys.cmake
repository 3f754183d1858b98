# Tests of the plain CDR codec and the resumable plain stream.
korvo_test(test_cdr_plain
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_cdr_plain.cpp
  DEPS korvo_cdr_plain)
korvo_test(test_incremental_plain
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_incremental_plain.cpp
  DEPS korvo_cdr_plain)
