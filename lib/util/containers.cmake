# Container library: element-type and allocator registries, lists, queue, maps,
# sets, skip list, range set and the text builder.
korvo_component(korvo_util_containers
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pn_registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pn_arraylist.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pn_linkedlist.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pn_arrayqueue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pn_hashmap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pn_skiplist.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pn_rangeset.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pn_stringstream.cpp)
list(APPEND KORVO_UTIL_PARTS korvo_util_containers)
