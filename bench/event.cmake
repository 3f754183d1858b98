# Event engine: posting throughput from four threads and post-to-dispatch latency.
include_guard(GLOBAL)
korvo_bench(bench_event
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_event.cpp
  DEPS korvo_dds_runtime)
