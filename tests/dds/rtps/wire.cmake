# Tests of the RTPS wire format: golden datagrams (also decoded by tshark when
# it is installed), the parser's edge cases, parameter lists and values, and a
# bounded mutation test of every decoder of received bytes.
# Processed once even when more than one folder includes its fragments.
include_guard(GLOBAL)

korvo_test(test_rtps_wire
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_rtps_golden.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_rtps_parse.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_rtps_message.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_rtps_param.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_rtps_fuzz.cpp
  DEPS korvo_dds_wire)

# Fuzz target of the parser and the parameter-list decoders; the wire sources
# are compiled in so that the fuzzer sees their coverage.
if(KORVO_FUZZ)
  add_executable(fuzz_rtps_wire
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_rtps_wire.cpp
    ${PROJECT_SOURCE_DIR}/lib/dds/rtps/rtps_parse.cpp
    ${PROJECT_SOURCE_DIR}/lib/dds/rtps/rtps_param.cpp
    ${PROJECT_SOURCE_DIR}/lib/dds/rtps/rtps_param_values.cpp)
  target_include_directories(fuzz_rtps_wire PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}
                             ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(fuzz_rtps_wire PRIVATE ${KORVO_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_rtps_wire PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_rtps_wire PRIVATE korvo_dds_runtime korvo_dds_rtps korvo_dds_typesupport_seq
                        korvo_util_containers korvo_util_log)
  # Run: fuzz_rtps_wire tests/dds/rtps/fuzz_corpus/rtps_wire
endif()
