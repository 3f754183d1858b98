# Tests of the QoS records and their defaults.
korvo_test(test_qos
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_qos.cpp
  DEPS korvo_dds_qos)
