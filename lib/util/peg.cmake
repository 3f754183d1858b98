# Parsing-expression (packrat) runtime used by the IDL front-end, and the
# small regular-expression matcher used for configured name patterns.
korvo_component(korvo_util_peg
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peg_parse.cpp)
list(APPEND KORVO_UTIL_PARTS korvo_util_peg)

korvo_component(korvo_util_regex
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/regex.cpp)
list(APPEND KORVO_UTIL_PARTS korvo_util_regex)
