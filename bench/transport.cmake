# Transports: records and bytes per second through a UDP engine pair on
# loopback and through the shared-memory transport.
include_guard(GLOBAL)
korvo_bench(bench_transport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_transport.cpp
  DEPS korvo_dds_transport)
