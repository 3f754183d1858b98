# Tests of the type-description writer (read back by the CDR library) and of
# the generator helpers.
korvo_test(test_meta
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_meta.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_meta_roundtrip.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_gen_helpers.cpp
  DEPS korvo_idl_meta korvo_cdr)
# Application-style IDL files shared with the syntax-tree tests.
target_compile_definitions(test_meta PRIVATE KORVO_SYNTAX_CORPUS="${CMAKE_CURRENT_LIST_DIR}/syntax_corpus")
