# Sample memory (copy, comparison, release) and the field accessors over a
# type description.
korvo_component(korvo_cdr_sample
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cdr_sample.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cdr_access.cpp
  DEPS korvo_cdr korvo_util_log)
