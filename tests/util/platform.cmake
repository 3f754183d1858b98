# Tests of the platform layer, logger and MD5.
korvo_test(test_glog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_glog.cpp ${CMAKE_CURRENT_LIST_DIR}/test_glog_file.cpp
  DEPS korvo_util_log)

korvo_test(test_md5
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_md5.cpp
  DEPS korvo_util_md5)

korvo_test(test_arch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_arch.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_arch_number.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_arch_net.cpp
  DEPS korvo_util_platform)

# Fuzz target of the text decoders (number parsers, IPv4 text, probe reply).
# The decoders' sources are compiled in so that the fuzzer sees their coverage.
if(KORVO_FUZZ)
  add_executable(fuzz_arch_text
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_arch_text.cpp
    ${PROJECT_SOURCE_DIR}/lib/util/arch_number.cpp
    ${PROJECT_SOURCE_DIR}/lib/util/arch_socket.cpp)
  target_include_directories(fuzz_arch_text PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_arch_text PRIVATE ${KORVO_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_arch_text PRIVATE -fsanitize=fuzzer,address,undefined)
  # Run: fuzz_arch_text tests/util/fuzz_corpus/arch_text
endif()
