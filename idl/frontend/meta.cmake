# IDL front-end: type descriptions (metastrings) written from the syntax tree,
# and the name and type helpers of the code generators. Part of the library
# (IDL loaded at run time) and of korvoidl; it writes metastrings without the
# CDR library, which only the tests link to read them back.
korvo_component(korvo_idl_meta
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/idl_meta.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_gen_helpers.cpp
  DEPS
    korvo_idl_syntax
    korvo_idl_frontend
    korvo_util_containers
    korvo_util_log)
