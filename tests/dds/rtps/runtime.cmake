# Tests of the runtime core: reference counts, the Data record, the event engine.
# Processed once even when more than one folder includes its fragments.
include_guard(GLOBAL)

korvo_test(test_ref
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_ref.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_ref_stress.cpp
  DEPS korvo_dds_runtime)

korvo_test(test_data
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_data_serialize.cpp
  DEPS korvo_dds_runtime)

korvo_test(test_event
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_event.cpp
  DEPS korvo_dds_runtime)
