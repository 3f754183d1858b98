# RTPS wire format: datagrams parsed and messages written per second.
korvo_bench(bench_rtps_wire
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rtps_wire.cpp
  DEPS korvo_dds_wire)
target_include_directories(bench_rtps_wire PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
