# Logger, MD5 and number-parser throughput.
korvo_bench(bench_platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_platform.cpp
  DEPS korvo_util_log korvo_util_md5 korvo_util_platform)
