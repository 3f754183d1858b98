# Shared build rules: warning flags, sanitizers and the component helper.
#
# Every folder of the source tree builds one or more static "components". The
# shared library links all of them whole-archive, so only what a public header
# marks KORVO_API is exported (everything is compiled with hidden visibility).
# Tests link components directly and therefore see internal symbols too.

set(KORVO_WARNINGS -Wall -Wextra)
if(KORVO_WERROR)
  list(APPEND KORVO_WARNINGS -Werror)
endif()

if(KORVO_SANITIZE)
  string(REPLACE "," ";" _korvo_san_list "${KORVO_SANITIZE}")
  add_compile_options(-fsanitize=${KORVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${KORVO_SANITIZE})
endif()

set_property(GLOBAL PROPERTY KORVO_LIB_COMPONENTS "")

# korvo_component(NAME
#                 SOURCES src...
#                 [DEPS other components or libraries...]
#                 [LIBRARY]          # part of libkorvodds (default)
#                 [TOOL_ONLY])       # only for korvoidl; not in the shared library
function(korvo_component name)
  cmake_parse_arguments(ARG "TOOL_ONLY" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KORVO_WARNINGS})
  target_compile_definitions(${name} PRIVATE KORVO_BUILDING=1)
  # libkorvodds already links every component whole-archive; a component's
  # dependency on another component must not reach it a second time (CMake
  # refuses one library with two link features). Programs and tests that link a
  # component still get the components it needs; outside libraries pass through.
  foreach(_dep IN LISTS ARG_DEPS)
    if(_dep MATCHES "^korvo_")
      target_link_libraries(${name} PUBLIC
        "$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,korvodds>>:${_dep}>")
    else()
      target_link_libraries(${name} PUBLIC ${_dep})
    endif()
  endforeach()
  if(NOT ARG_TOOL_ONLY)
    set_property(GLOBAL APPEND PROPERTY KORVO_LIB_COMPONENTS ${name})
  endif()
endfunction()

# korvo_test(NAME SOURCES src... DEPS components...)
# One GoogleTest executable, registered with CTest test by test.
function(korvo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# korvo_bench(NAME SOURCES src... DEPS components...)
function(korvo_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

find_package(Threads REQUIRED)

# korvo_include_fragments(DIR)
# Includes every *.cmake fragment of DIR in the caller's scope. Fragments name
# their files relative to CMAKE_CURRENT_LIST_DIR, so they work from any folder.
macro(korvo_include_fragments _dir)
  file(GLOB _korvo_fragments CONFIGURE_DEPENDS ${_dir}/*.cmake)
  foreach(_korvo_f IN LISTS _korvo_fragments)
    include(${_korvo_f})
  endforeach()
endmacro()
