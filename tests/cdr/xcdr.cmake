# Tests of the XCDR codec: buffer primitives, golden payloads, decoder
# tolerance and hostile input, random types round-tripped, and a replay of
# the decoder's fuzz corpus with a bounded random run.
korvo_test(test_xcdr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_xcdr_stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_xcdr_golden.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_xcdr_decode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_xcdr_random.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_xcdr_fuzz_replay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_xcdr.cpp
  DEPS korvo_cdr_xcdr)
target_compile_definitions(test_xcdr PRIVATE KORVO_XCDR_CORPUS="${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/xcdr")

# Fuzz target of the XCDR decoder; the codec's sources are compiled in so that
# the fuzzer sees their coverage.
if(KORVO_FUZZ)
  add_executable(fuzz_xcdr
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_xcdr.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/xcdr_stream.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/xcdr_encode.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/xcdr_decode.cpp
    ${PROJECT_SOURCE_DIR}/lib/cdr/xcdr_plan.cpp)
  target_include_directories(fuzz_xcdr PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/lib/cdr)
  target_compile_options(fuzz_xcdr PRIVATE ${KORVO_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_xcdr PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_xcdr PRIVATE korvo_cdr_sample korvo_cdr korvo_util_containers korvo_util_log)
  # Run: fuzz_xcdr -max_len=4096 tests/cdr/fuzz_corpus/xcdr
endif()
