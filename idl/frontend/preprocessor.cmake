# IDL preprocessor: comment removal, files and includes, conditional sections,
# line anchors and macros, over four grammars generated from their rule files.
# Included from idl/, so the generated parsers land in this folder's build dir.
set(KORVO_GRAMMAR_SOURCES "")
korvo_grammar(idlcleaner ${CMAKE_CURRENT_LIST_DIR}/grammars/idlcleaner.peg)
korvo_grammar(directive ${CMAKE_CURRENT_LIST_DIR}/grammars/directive.peg)
korvo_grammar(non_directive ${CMAKE_CURRENT_LIST_DIR}/grammars/non_directive.peg)
korvo_grammar(ifexpr ${CMAKE_CURRENT_LIST_DIR}/grammars/ifexpr.peg)

korvo_component(korvo_idl_preproc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/preprocessor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/preprocessor_clean.cpp
    ${CMAKE_CURRENT_LIST_DIR}/preprocessor_macro.cpp
    ${KORVO_GRAMMAR_SOURCES}
  DEPS
    korvo_idl_frontend
    korvo_util_peg
    korvo_util_log
    korvo_util_platform)
# The generated sources include the grammar builder; the rule-index headers
# are generated beside them.
target_include_directories(korvo_idl_preproc PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_BINARY_DIR})
set(KORVO_GRAMMAR_SOURCES "")
