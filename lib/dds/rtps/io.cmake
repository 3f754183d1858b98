# The participant's I/O set and its delivery paths, the secured path with its
# flat datagram writer, and the network-change watcher.
# Processed once even when more than one folder includes its fragments.
include_guard(GLOBAL)
korvo_component(korvo_dds_io
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rtps_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_io_deliver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_datagram.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_secure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_mobility.cpp
  DEPS korvo_dds_transport korvo_dds_wire korvo_dds_runtime korvo_util_platform korvo_util_log)
