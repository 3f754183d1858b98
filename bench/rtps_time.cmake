# Library clock, wire-time conversions and configuration-tree lookups.
korvo_bench(bench_rtps_time
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rtps_time.cpp
  DEPS korvo_dds_rtps)
