# Watcher of configuration files: reloads a watched YAML tree when its file
# changes (inotify, epoll and a 100 ms debounce timer on one thread).
korvo_component(korvo_util_yconfig_watch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/yconfig_watch.cpp
  DEPS korvo_util_yconfig Threads::Threads)
list(APPEND KORVO_UTIL_PARTS korvo_util_yconfig_watch)
