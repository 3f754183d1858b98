# Shared-memory segments and process-shared locks (tests fork processes).
korvo_test(test_arch_shm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_arch_shm.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_arch_shm_lock.cpp
  DEPS korvo_util_shm)
