# Tests of the I/O set, the delivery paths and the secured path (with a small
# plug-in of the tests' own).
# Processed once even when more than one folder includes its fragments.
include_guard(GLOBAL)

korvo_test(test_io
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_io_support.cpp
  DEPS korvo_dds_io)

korvo_test(test_secure
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_secure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_secure_plugin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_io_support.cpp
  DEPS korvo_dds_io)

korvo_test(test_mobility
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_mobility.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_io_support.cpp
  DEPS korvo_dds_io)
