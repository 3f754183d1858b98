# Plain CDR: the bounded byte buffer, the sample codec, the resumable plain
# stream and the allocator entry points of bindings.
korvo_component(korvo_cdr_plain
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cdr_plain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cdr_plain_stream.cpp
  DEPS korvo_cdr korvo_cdr_sample korvo_cdr_xcdr korvo_util_log)
# Key holders and key hashes, and the incremental XCDR run over received
# blocks; both drive the XCDR codec's walkers.
korvo_component(korvo_cdr_keys
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/xcdr_key.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xcdr_incremental.cpp
  DEPS korvo_cdr_xcdr korvo_cdr_sample korvo_cdr korvo_util_md5 korvo_util_log)
