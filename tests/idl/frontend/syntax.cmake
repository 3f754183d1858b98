# Tests of the IDL syntax tree.
korvo_test(test_syntax
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_syntax.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_syntax_errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_syntax_decls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_syntax_corpus.cpp
  DEPS korvo_idl_syntax)
target_compile_definitions(test_syntax PRIVATE KORVO_SYNTAX_CORPUS="${CMAKE_CURRENT_LIST_DIR}/syntax_corpus")
