# XCDR codec: stream context and buffer primitives, encoder and decoder.
korvo_component(korvo_cdr_xcdr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/xcdr_stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xcdr_encode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xcdr_decode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xcdr_plan.cpp
  DEPS korvo_cdr korvo_cdr_sample korvo_util_log)
