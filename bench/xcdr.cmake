# XCDR encoder and decoder speed beside memcpy and hand-written encoders.
korvo_bench(bench_xcdr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_xcdr.cpp
  DEPS korvo_cdr_xcdr)
