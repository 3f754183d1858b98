# Container library benchmarks.
korvo_bench(bench_containers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_containers.cpp
  DEPS korvo_util_containers)
