# Tests of the IDL syntax tree.
korvo_test(test_syntax
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_syntax.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_syntax_errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_syntax_decls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_syntax_corpus.cpp
  DEPS korvo_idl_syntax)
target_compile_definitions(test_syntax PRIVATE KORVO_SYNTAX_CORPUS="${CMAKE_CURRENT_LIST_DIR}/syntax_corpus")

# Fuzz target of the whole front-end (preprocessor, grammar and tree builder).
# Run: fuzz_idl_syntax tests/idl/frontend/fuzz_corpus/syntax
if(KORVO_FUZZ)
  get_property(_grammar_sources GLOBAL PROPERTY KORVO_GRAMMAR_SOURCES)
  add_executable(fuzz_idl_syntax
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_idl_syntax.cpp
    $<TARGET_PROPERTY:korvo_idl_syntax,SOURCES>
    $<TARGET_PROPERTY:korvo_idl_preproc,SOURCES>
    ${PROJECT_SOURCE_DIR}/idl/frontend/memory.cpp
    ${PROJECT_SOURCE_DIR}/idl/frontend/idlstring.cpp
    ${PROJECT_SOURCE_DIR}/idl/frontend/grammar_builder.cpp
    ${PROJECT_BINARY_DIR}/idl/frontend/idl_parser.cpp
    ${PROJECT_SOURCE_DIR}/lib/util/peg.cpp
    ${PROJECT_SOURCE_DIR}/lib/util/peg_parse.cpp)
  set_source_files_properties(${PROJECT_BINARY_DIR}/idl/frontend/idl_parser.cpp PROPERTIES GENERATED TRUE)
  target_include_directories(fuzz_idl_syntax PRIVATE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/idl/frontend
    ${PROJECT_BINARY_DIR}/idl/frontend ${PROJECT_BINARY_DIR}/idl)
  target_compile_options(fuzz_idl_syntax PRIVATE ${KORVO_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_idl_syntax PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_idl_syntax PRIVATE korvo_util_containers korvo_util_log korvo_util_platform)
  add_dependencies(fuzz_idl_syntax korvo_idl_frontend korvo_idl_preproc)  # generated grammar sources
endif()
