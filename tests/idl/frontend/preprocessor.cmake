# Tests of the IDL preprocessor.
korvo_test(test_pp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pp.cpp
  DEPS korvo_idl_preproc korvo_util_log)
korvo_test(test_pp_grammars
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pp_grammars.cpp
  DEPS korvo_idl_preproc)
