# Tests of sample memory and the field accessors.
korvo_test(cdr_sample_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cdr_sample_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cdr_access_test.cpp
  DEPS korvo_cdr_sample)
