# The shared library libkorvodds: every library component declared anywhere in
# the tree (lib/ and idl/frontend), linked whole-archive with hidden visibility.
# Included from the top level after all component folders.
get_property(_components GLOBAL PROPERTY KORVO_LIB_COMPONENTS)
add_library(korvodds SHARED ${PROJECT_SOURCE_DIR}/lib/korvodds_version.cpp)
target_include_directories(korvodds PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_compile_options(korvodds PRIVATE ${KORVO_WARNINGS})
target_compile_definitions(korvodds PRIVATE KORVO_BUILDING=1)
set_target_properties(korvodds PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
foreach(_c IN LISTS _components)
  target_link_libraries(korvodds PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_c}>")
endforeach()
target_link_libraries(korvodds PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
target_link_options(korvodds PRIVATE -Wl,--no-undefined)
