# Tests of the PEG parser runtime and the regular-expression matcher.
korvo_test(test_peg
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_peg.cpp ${CMAKE_CURRENT_LIST_DIR}/test_peg_arith.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_peg_random.cpp
  DEPS korvo_util_peg)

korvo_test(test_regex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_regex.cpp
  DEPS korvo_util_regex)
