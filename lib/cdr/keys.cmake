# Plain CDR: the bounded byte buffer, the sample codec, the resumable plain
# stream and the allocator entry points of bindings.
korvo_component(korvo_cdr_plain
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cdr_plain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cdr_plain_stream.cpp
  DEPS korvo_cdr korvo_cdr_sample korvo_cdr_xcdr korvo_util_log)
