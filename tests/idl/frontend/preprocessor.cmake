# Tests of the IDL preprocessor.
korvo_test(test_pp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pp.cpp
  DEPS korvo_idl_preproc korvo_util_log)
korvo_test(test_pp_grammars
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pp_grammars.cpp
  DEPS korvo_idl_preproc)

# Fuzz target of the preprocessor, with the front-end's, the grammars' and the
# PEG runtime's sources compiled in for coverage.
# Run: fuzz_pp tests/idl/frontend/fuzz_corpus/pp
if(KORVO_FUZZ)
  set(_pp_gen ${PROJECT_BINARY_DIR}/idl)
  add_executable(fuzz_pp
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_pp.cpp
    ${PROJECT_SOURCE_DIR}/idl/frontend/preprocessor.cpp
    ${PROJECT_SOURCE_DIR}/idl/frontend/preprocessor_clean.cpp
    ${PROJECT_SOURCE_DIR}/idl/frontend/preprocessor_macro.cpp
    ${PROJECT_SOURCE_DIR}/idl/frontend/memory.cpp
    ${PROJECT_SOURCE_DIR}/idl/frontend/idlstring.cpp
    ${PROJECT_SOURCE_DIR}/idl/frontend/grammar_builder.cpp
    ${_pp_gen}/idlcleaner_parser.cpp
    ${_pp_gen}/directive_parser.cpp
    ${_pp_gen}/non_directive_parser.cpp
    ${_pp_gen}/ifexpr_parser.cpp
    ${PROJECT_SOURCE_DIR}/lib/util/peg.cpp
    ${PROJECT_SOURCE_DIR}/lib/util/peg_parse.cpp)
  set_source_files_properties(${_pp_gen}/idlcleaner_parser.cpp ${_pp_gen}/directive_parser.cpp
    ${_pp_gen}/non_directive_parser.cpp ${_pp_gen}/ifexpr_parser.cpp PROPERTIES GENERATED TRUE)
  target_include_directories(fuzz_pp PRIVATE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/idl/frontend ${_pp_gen})
  target_compile_options(fuzz_pp PRIVATE ${KORVO_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_pp PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_pp PRIVATE korvo_util_log korvo_util_platform)
  add_dependencies(fuzz_pp korvo_idl_preproc)  # generates the grammar sources
endif()
