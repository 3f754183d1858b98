# Transports of the runtime core: the shared-memory packet pool, the UDP
# engine with its receive thread, and the shared-memory transport.
# Processed once even when more than one folder includes its fragments.
include_guard(GLOBAL)
korvo_component(korvo_dds_transport
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pktpool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_udp_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_udp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_shm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_shm_slot.cpp
  DEPS korvo_dds_wire korvo_dds_runtime korvo_dds_rtps korvo_util_shm korvo_util_platform korvo_util_log)
