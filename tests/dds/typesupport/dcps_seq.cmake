# Tests of the DCPS sequence types.
korvo_test(dcps_seq_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dcps_seq_test.cpp
  DEPS korvo_dds_typesupport_seq)
