# The type support object and its operations, and the participant's type
# registry record.
korvo_component(korvo_dds_typesupport
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/typesupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/typesupport_register.cpp
    ${CMAKE_CURRENT_LIST_DIR}/typesupport_ops.cpp
    ${CMAKE_CURRENT_LIST_DIR}/typesupport_access.cpp
  DEPS korvo_cdr korvo_cdr_sample korvo_cdr_xcdr korvo_cdr_keys korvo_cdr_dump korvo_dds_rtps
       korvo_util_md5 korvo_util_containers korvo_util_log)
