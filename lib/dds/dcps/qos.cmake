# QoS records of every entity kind: default records, the built-in endpoint QoS
# and topic templates, create, finalize, copy and comparisons.
korvo_component(korvo_dds_qos
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/qos.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qos_defaults.cpp
  DEPS korvo_dds_typesupport_seq korvo_util_containers)
