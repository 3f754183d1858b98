# Container library tests.
korvo_test(test_util_containers
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_pn_registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_pn_arraylist.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_pn_linkedlist.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_pn_arrayqueue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_pn_hashmap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_pn_skiplist.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_pn_rangeset.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_pn_stringstream.cpp
  DEPS korvo_util_containers)
