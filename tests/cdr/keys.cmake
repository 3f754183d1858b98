# Tests of the plain CDR codec and the resumable plain stream.
korvo_test(test_cdr_plain
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_cdr_plain.cpp
  DEPS korvo_cdr_plain)
korvo_test(test_incremental_plain
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_incremental_plain.cpp
  DEPS korvo_cdr_plain)
korvo_test(test_keyholder
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_keyholder.cpp
  DEPS korvo_cdr_keys)
korvo_test(test_incremental_xcdr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_incremental_xcdr.cpp
  DEPS korvo_cdr_keys)
korvo_test(test_incremental_fuzz
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_incremental_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_incremental.cpp
  DEPS korvo_cdr_keys korvo_cdr_plain)
target_compile_definitions(test_incremental_fuzz PRIVATE
  KORVO_INCREMENTAL_CORPUS="${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/incremental")

# Fuzz target of the plain decoder and stream, the incremental XCDR run and
# key-holder extraction, with the codec sources compiled in for coverage.
if(KORVO_FUZZ)
  add_executable(fuzz_incremental
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_incremental.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/cdr_plain.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/cdr_plain_stream.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/xcdr_key.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/xcdr_incremental.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/xcdr_stream.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/xcdr_encode.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/xcdr_decode.cpp)
  target_include_directories(fuzz_incremental PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/lib/cdr)
  target_compile_options(fuzz_incremental PRIVATE ${KORVO_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_incremental PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_incremental PRIVATE korvo_cdr_sample korvo_cdr korvo_util_md5 korvo_util_containers korvo_util_log)
  # Run: fuzz_incremental -max_len=4096 tests/cdr/fuzz_corpus/incremental
endif()
