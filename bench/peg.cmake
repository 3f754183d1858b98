# PEG runtime and regular-expression matcher benchmarks.
korvo_bench(bench_peg
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_peg.cpp
  DEPS korvo_util_peg korvo_util_regex)
target_include_directories(bench_peg PRIVATE ${PROJECT_SOURCE_DIR}/tests)
