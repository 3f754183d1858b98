# Type descriptions: metastring parse and layout, normalised writing, member
# paths; generic sequence appends.
korvo_bench(bench_cdr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_cdr.cpp
  DEPS korvo_cdr)
