# Text dumps of type descriptions and samples.
korvo_component(korvo_cdr_dump
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cdr_dump.cpp
  DEPS korvo_cdr korvo_util_log)
