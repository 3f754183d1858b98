# RTPS wire format: the message writer, the message parser, parameter lists
# and the value encodings of every parameter id.
# Processed once even when more than one folder includes its fragments.
include_guard(GLOBAL)
korvo_component(korvo_dds_wire
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rtps_message.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_parse.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_param.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtps_param_values.cpp
  DEPS korvo_dds_runtime korvo_dds_rtps korvo_dds_typesupport_seq korvo_util_containers korvo_util_log)
