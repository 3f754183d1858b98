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

# Faster rebuilds and links where the tools are there; neither changes what
# is built.
find_program(KORVO_CCACHE ccache)
if(KORVO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${KORVO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KORVO_CCACHE})
endif()
find_program(KORVO_MOLD mold)
if(KORVO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Thread-locals through TLS descriptors: in a shared library each access is
# then one indirect call that returns the offset, where the default dialect
# calls __tls_get_addr (a few percent of a receive thread, in the block pool's
# per-thread cache). The initial-exec model would be a plain load, but it puts
# the library's whole TLS block in the static space, and a binding that loads
# the library later (Java, C#) then fails to load it. Only where the
# compiler knows the option (clang 14, of the fuzz build, does not).
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-mtls-dialect=gnu2 KORVO_HAS_TLS_DESCRIPTORS)
if(KORVO_HAS_TLS_DESCRIPTORS)
  add_compile_options(-mtls-dialect=gnu2)
endif()

if(KORVO_SANITIZE)
  string(REPLACE "," ";" _korvo_san_list "${KORVO_SANITIZE}")
  add_compile_options(-fsanitize=${KORVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${KORVO_SANITIZE})
endif()

set_property(GLOBAL PROPERTY KORVO_LIB_COMPONENTS "")
set_property(GLOBAL PROPERTY KORVO_COMPONENT_TABLE "")

# korvo_component(NAME
#                 SOURCES src...     # relative to the component's folder
#                 [DEPS other components or libraries...]
#                 [HEADERS_FROM components...]  # public headers used, not linked
#                 [TOOL_ONLY])       # only for korvoidl; not in the shared library
#
# A component is one folder. Its headers are seen by the components that name
# it in DEPS (and by their dependants, as CMake propagates usage
# requirements); nothing puts the repository root on an include path. The
# allowed dependencies are written once, in docs/architecture.md; the include
# check (scripts/check_includes.py) compares the DEPS given here and every
# #include of the folder with that graph. HEADERS_FROM names components whose
# public headers the folder includes while it links their code through
# libkorvodds (a language binding): they are declared to the check, not linked.
function(korvo_component name)
  cmake_parse_arguments(ARG "TOOL_ONLY" "" "SOURCES;DEPS;HEADERS_FROM" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KORVO_WARNINGS})
  target_compile_definitions(${name} PRIVATE KORVO_BUILDING=1)
  # libkorvodds already links every component whole-archive; a component's
  # dependency on another component must not reach it a second time (CMake
  # refuses one library with two link features). Programs and tests that link a
  # component still get the components it needs; outside libraries pass through.
  set(_korvo_deps "")
  foreach(_dep IN LISTS ARG_DEPS)
    if(_dep MATCHES "^korvo_")
      target_link_libraries(${name} PUBLIC
        "$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,korvodds>>:${_dep}>")
      list(APPEND _korvo_deps ${_dep})
    else()
      target_link_libraries(${name} PUBLIC ${_dep})
    endif()
  endforeach()
  list(APPEND _korvo_deps ${ARG_HEADERS_FROM})
  set_property(TARGET ${name} PROPERTY KORVO_DEPS ${ARG_DEPS})
  file(RELATIVE_PATH _dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  list(JOIN _korvo_deps "," _deps_text)
  set_property(GLOBAL APPEND PROPERTY KORVO_COMPONENT_TABLE "${name} ${_dir} ${_deps_text}")
  if(NOT ARG_TOOL_ONLY)
    set_property(GLOBAL APPEND PROPERTY KORVO_LIB_COMPONENTS ${name})
  endif()
endfunction()

# Writes the declared components (name, folder, dependencies) for the include
# check. Called once, after every folder has been added.
function(korvo_write_component_table)
  get_property(_rows GLOBAL PROPERTY KORVO_COMPONENT_TABLE)
  list(JOIN _rows "\n" _text)
  file(WRITE ${PROJECT_BINARY_DIR}/korvo_components.txt "${_text}\n")
endfunction()

# korvo_grammar(PREFIX [RULES file]): generates PREFIX_parser.cpp
# (PREFIX_parser_new and PREFIX_type_strings) and PREFIX_rules.h (the rule
# indexes) in the calling folder's build folder from the rule file (RULES,
# relative to the calling folder; by default ${KORVO_GRAMMAR_DIR}/PREFIX.peg,
# the IDL front-end's grammars), and appends the source to
# KORVO_GRAMMAR_SOURCES. The generator is the build-host program korvo_peg_gen
# (idl/frontend); the generated source uses the front-end's grammar builder.
function(korvo_grammar prefix)
  cmake_parse_arguments(ARG "" "RULES" "" ${ARGN})
  if(ARG_RULES)
    set(rules ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_RULES})
  else()
    set(rules ${KORVO_GRAMMAR_DIR}/${prefix}.peg)
  endif()
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_parser.cpp)
  set(h ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_rules.h)
  add_custom_command(OUTPUT ${cpp} ${h}
    COMMAND korvo_peg_gen ${rules} ${prefix} ${cpp} ${h} korvodds/idl_grammars.h
    DEPENDS korvo_peg_gen ${rules}
    COMMENT "Generating the ${prefix} grammar"
    VERBATIM)
  set(KORVO_GRAMMAR_SOURCES ${KORVO_GRAMMAR_SOURCES} ${cpp} PARENT_SCOPE)
endfunction()

# korvo_test(NAME SOURCES src... DEPS components... [TIMEOUT s] [ENVIRONMENT VAR=value])
# One GoogleTest executable, registered with CTest test by test. Every test
# runs in a network namespace of its own (tests/isolate.cpp), so that tests
# CTest runs side by side never find each other's participants, and the test
# headers most tests include come precompiled (korvo_test_pch).
function(korvo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;ENVIRONMENT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${KORVO_TEST_OPTIMIZE})
  target_precompile_headers(${name} REUSE_FROM korvo_test_pch)
  korvo_isolate_tests(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(environment)
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${environment}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# Test programs are compiled at -O1 whatever the build type's level: the code
# under test is built as the build type says, while the tests' own code (mostly
# GoogleTest's expanded macros) gains nothing from -O2/-O3 but compile time.
# Debug builds keep -O0.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(KORVO_TEST_OPTIMIZE "")
else()
  set(KORVO_TEST_OPTIMIZE -O1)
endif()

# The tests of program `name` (and its test listing) run through the
# namespace launcher.
function(korvo_isolate_tests name)
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR $<TARGET_FILE:korvo_test_isolate>)
  add_dependencies(${name} korvo_test_isolate)
endfunction()

# korvo_bench(NAME SOURCES src... DEPS components...)
function(korvo_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# korvo_fuzz(NAME SOURCES src... INSTRUMENT components... [DEPS libraries...]
#            CORPUS dir)
# A libFuzzer target (KORVO_FUZZ builds, clang only). A fuzz build compiles
# every component once with coverage and ASan+UBSan, so the fuzzer sees
# inside all the code it reaches; the target links the INSTRUMENT components
# (the code under test) and DEPS. CORPUS is the seed folder, relative to the
# calling folder; scripts/fuzz.sh runs every target from it within one time
# budget.
set_property(GLOBAL PROPERTY KORVO_FUZZ_TABLE "")
if(KORVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
function(korvo_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;INSTRUMENT;DEPS" ${ARGN})
  if(NOT KORVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
  # The harness reaches the components' internals as their own code does.
  target_compile_definitions(${name} PRIVATE KORVO_BUILDING=1)
  target_compile_options(${name} PRIVATE ${KORVO_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_INSTRUMENT} ${ARG_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KORVO_FUZZ_TABLE
    "${name} $<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}")
  if(NOT TARGET korvo_fuzz_all)
    add_custom_target(korvo_fuzz_all)
  endif()
  add_dependencies(korvo_fuzz_all ${name})
endfunction()

# Writes the fuzz targets (name, program, seed folder) for scripts/fuzz.sh.
function(korvo_write_fuzz_table)
  get_property(_rows GLOBAL PROPERTY KORVO_FUZZ_TABLE)
  list(JOIN _rows "\n" _text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/korvo_fuzz_targets.txt CONTENT "${_text}\n")
endfunction()

find_package(Threads REQUIRED)
