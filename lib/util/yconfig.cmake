# YAML configuration tree over libyaml.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(KORVO_YAML QUIET IMPORTED_TARGET yaml-0.1)
endif()
if(TARGET PkgConfig::KORVO_YAML)
  set(KORVO_YAML_LIB PkgConfig::KORVO_YAML)
else()
  find_library(KORVO_YAML_LIB NAMES yaml REQUIRED)
endif()

korvo_component(korvo_util_yconfig
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/yconfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/yconfig_values.cpp
  DEPS korvo_util_platform ${KORVO_YAML_LIB})
list(APPEND KORVO_UTIL_PARTS korvo_util_yconfig)
