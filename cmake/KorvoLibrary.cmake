# The shared library libkorvodds: every library component declared anywhere in
# the tree (lib/ and idl/frontend), linked whole-archive with hidden visibility.
# Included from the top level after all component folders.
get_property(_components GLOBAL PROPERTY KORVO_LIB_COMPONENTS)
add_library(korvodds SHARED ${PROJECT_SOURCE_DIR}/lib/korvodds_version.cpp)
include(GNUInstallDirs)
target_include_directories(korvodds PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_options(korvodds PRIVATE ${KORVO_WARNINGS})
target_compile_definitions(korvodds PRIVATE KORVO_BUILDING=1)
set_target_properties(korvodds PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
foreach(_c IN LISTS _components)
  target_link_libraries(korvodds PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_c}>")
endforeach()
target_link_libraries(korvodds PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
# -Bsymbolic-functions: the library's calls to its own exported functions bind
# inside the library. Some of them have generic names (parse, vector_new,
# set_new, ...); without it an application defining a function of the same
# name would silently replace the library's own (and the calls skip the PLT).
target_link_options(korvodds PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic-functions)

# ---- Installation -------------------------------------------------------------
# The library with its SONAME, the public headers under include/korvodds, a
# CMake package (find_package(KorvoDDS) -> KorvoDDS::korvodds) and korvodds.pc.
include(CMakePackageConfigHelpers)
set(KORVO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KorvoDDS)
install(TARGETS korvodds EXPORT KorvoDDSTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The C++ binding beside it, in the same package (KorvoDDS::korvodds_psm_cxx)
# and with a .pc file of its own that requires korvodds.
install(TARGETS korvodds_psm_cxx EXPORT KorvoDDSTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The request-reply library of korvoidl cpp --rpc code beside them
# (KorvoDDS::dds-rpc, dds-rpc.pc); its headers are rpc/korvo/... under the
# include folder (lib/psm/rpc installs them).
install(TARGETS dds-rpc EXPORT KorvoDDSTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/korvodds
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(EXPORT KorvoDDSTargets NAMESPACE KorvoDDS:: DESTINATION ${KORVO_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KorvoDDSConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KorvoDDSConfig.cmake
  INSTALL_DESTINATION ${KORVO_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KorvoDDSConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KorvoDDSConfig.cmake ${CMAKE_BINARY_DIR}/KorvoDDSConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/KorvoIdl.cmake
  DESTINATION ${KORVO_CMAKE_INSTALL_DIR})
# The first-steps guide and the commented configuration file it starts from.
install(FILES ${PROJECT_SOURCE_DIR}/docs/first-steps.md ${PROJECT_SOURCE_DIR}/docs/korvodds.yaml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvodds)
# The .pc file names the prefix through ${pcfiledir}, so an installed tree
# stays usable when it is moved (and in the install test's temporary prefix).
file(RELATIVE_PATH KORVO_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/korvodds.pc.in ${CMAKE_BINARY_DIR}/korvodds.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/korvodds_psm_cxx.pc.in ${CMAKE_BINARY_DIR}/korvodds_psm_cxx.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/dds-rpc.pc.in ${CMAKE_BINARY_DIR}/dds-rpc.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/korvodds.pc ${CMAKE_BINARY_DIR}/korvodds_psm_cxx.pc ${CMAKE_BINARY_DIR}/dds-rpc.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
