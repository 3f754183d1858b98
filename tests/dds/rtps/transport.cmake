# Tests of the transports: the shared-memory packet pool and transport, the UDP engine.
# Processed once even when more than one folder includes its fragments.
include_guard(GLOBAL)

korvo_test(test_pktpool
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pktpool.cpp
  DEPS korvo_dds_transport)

korvo_test(test_shm_transport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_shm_transport.cpp
  DEPS korvo_dds_transport)

korvo_test(test_udp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_udp.cpp
  DEPS korvo_dds_transport)
