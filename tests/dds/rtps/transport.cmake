# Tests of the transports: the shared-memory packet pool and transport, the UDP engine.
# Processed once even when more than one folder includes its fragments.
include_guard(GLOBAL)

korvo_test(test_pktpool
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pktpool.cpp
  DEPS korvo_dds_transport)

korvo_test(test_shm_transport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_shm_transport.cpp
  DEPS korvo_dds_transport)

korvo_test(test_udp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_udp.cpp
  DEPS korvo_dds_transport)

# Fuzz target of the shared-memory slot reader.
if(KORVO_FUZZ)
  add_executable(fuzz_shm_slot
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_shm_slot.cpp
    ${PROJECT_SOURCE_DIR}/lib/dds/rtps/rtps_shm_slot.cpp)
  target_include_directories(fuzz_shm_slot PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_shm_slot PRIVATE ${KORVO_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_shm_slot PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_shm_slot PRIVATE korvo_dds_runtime korvo_dds_rtps korvo_util_log)
  # Run: fuzz_shm_slot tests/dds/rtps/fuzz_corpus/shm_slot
endif()
