# Parse speed and memory of the IDL grammar over a generated ~1 MB IDL file.
korvo_bench(bench_idl_parse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_idl_parse.cpp
  DEPS korvo_idl_frontend)
target_include_directories(bench_idl_parse PRIVATE ${PROJECT_SOURCE_DIR}/tests)
