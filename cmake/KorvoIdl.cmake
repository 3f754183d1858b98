# korvoidl_generate(TARGET IDL_FILE... [INCLUDE_DIRS DIR...])
#
# Runs korvoidl (C) on each IDL file and adds what it writes to TARGET: the
# type-support sources and the folder of the type headers, so that
#   #include <module/Type.h>  and  #include <module/TypeTypeSupport.h>
# work in TARGET's sources. INCLUDE_DIRS are passed to korvoidl as -I (for
# IDL files that include others). TARGET must enable the C language.
#
# korvoidl names its files after the types an IDL file holds, so it runs when
# CMake configures; a changed IDL file makes the next build configure again.
# The output goes to ${CMAKE_CURRENT_BINARY_DIR}/korvoidl/<target>/<idl name>.
function(korvoidl_generate target)
  cmake_parse_arguments(PARSE_ARGV 1 KORVOIDL "" "" "INCLUDE_DIRS")
  if(NOT TARGET ${target})
    message(FATAL_ERROR "korvoidl_generate: ${target} is not a target")
  endif()
  if(NOT KORVOIDL_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvoidl_generate: no IDL file given for ${target}")
  endif()
  if(NOT KORVODDS_KORVOIDL)
    message(FATAL_ERROR "korvoidl_generate: KORVODDS_KORVOIDL does not name korvoidl")
  endif()
  set(includes "")
  foreach(dir IN LISTS KORVOIDL_INCLUDE_DIRS)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND includes -I "${dir}")
  endforeach()
  foreach(idl IN LISTS KORVOIDL_UNPARSED_ARGUMENTS)
    get_filename_component(idl "${idl}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(stem "${idl}" NAME_WE)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/korvoidl/${target}/${stem}")
    # A type removed from the IDL file must not leave its old source behind.
    file(REMOVE_RECURSE "${out}")
    execute_process(COMMAND "${KORVODDS_KORVOIDL}" c "${idl}" "${out}" ${includes} --log-level error
      RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "korvoidl_generate: korvoidl failed on ${idl}:\n${log}")
    endif()
    file(GLOB sources "${out}/src/*.c")
    target_sources(${target} PRIVATE ${sources})
    target_include_directories(${target} PRIVATE "${out}/include")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${idl}")
  endforeach()
endfunction()
