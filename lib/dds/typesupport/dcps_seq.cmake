# DCPS sequence types (dds_*Seq) over the generic sequence, and dds_strdup.
korvo_component(korvo_dds_typesupport_seq
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/dcps_seq.cpp
  DEPS korvo_cdr korvo_util_platform)
