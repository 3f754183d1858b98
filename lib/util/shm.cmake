# Shared-memory segments and the process-shared locks placed inside them.
korvo_component(korvo_util_shm
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/arch_shm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arch_shm_lock.cpp
  DEPS korvo_util_platform Threads::Threads)
list(APPEND KORVO_UTIL_PARTS korvo_util_shm)
