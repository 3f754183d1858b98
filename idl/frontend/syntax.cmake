# IDL front-end: the syntax tree built from the parse tree (nodes, names and
# scopes, types, constants, structures, unions, enumerations, bitmasks,
# bitsets, interfaces, exceptions, modules and typedefs) and its entry.
korvo_component(korvo_idl_syntax
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/idl_node.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_scope.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_type.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_const.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_struct.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_enum.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_interface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/korvoidl.cpp
  DEPS
    korvo_idl_frontend
    korvo_idl_preproc
    korvo_util_containers
    korvo_util_platform
    korvo_util_log)
