# Runtime core: reference counts, the Data record and the event engine.
# Processed once even when more than one folder includes its fragments.
include_guard(GLOBAL)
korvo_component(korvo_dds_runtime
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ref.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data_dump.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event.cpp
  DEPS korvo_dds_typesupport korvo_cdr_plain korvo_dds_rtps korvo_util_platform korvo_util_log korvo_util_containers)
