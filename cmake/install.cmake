# Installs the library with its SONAME link, the public header, the
# command-line tool with its manual page and bash completion, a pkg-config
# file, a CMake package whose target is mirelune_id3::mirelune_id3, and the
# licence and list of changes.
include(CMakePackageConfigHelpers)

set(MIRELUNE_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mirelune_id3
    CACHE STRING "Where the CMake package files go, relative to the prefix")

# The installed target is known by its package name; the alias in the build
# tree has the same name, so consumers read alike in and out of the tree.
set_target_properties(mirelune_id3 PROPERTIES EXPORT_NAME mirelune_id3)

install(TARGETS mirelune_id3 EXPORT mirelune_id3-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS mirelune-tag RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The CLI's manual page, carrying the project's version and the list of
# common keys the built tool prints, and its bash completion, where
# bash-completion looks for it by the command's name.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/mirelune-tag.1
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:mirelune-tag>
    -DIN=${PROJECT_SOURCE_DIR}/man/mirelune-tag.1.in -DOUT=${PROJECT_BINARY_DIR}/mirelune-tag.1
    -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  DEPENDS mirelune-tag ${PROJECT_SOURCE_DIR}/man/mirelune-tag.1.in
    ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  COMMENT "Making the manual page of mirelune-tag")
add_custom_target(mirelune-tag-man ALL DEPENDS ${PROJECT_BINARY_DIR}/mirelune-tag.1)
install(FILES ${PROJECT_BINARY_DIR}/mirelune-tag.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completion/mirelune-tag.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  RENAME mirelune-tag)

# The installed CLI finds the library installed beside it, wherever the
# prefix is; a system-wide prefix finds it through the loader's own paths.
file(RELATIVE_PATH _bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}"
  "/prefix/${CMAKE_INSTALL_LIBDIR}")
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(mirelune-tag PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
endif()

install(EXPORT mirelune_id3-targets
  NAMESPACE mirelune_id3::
  FILE mirelune_id3-targets.cmake
  DESTINATION ${MIRELUNE_CMAKE_INSTALL_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/mirelune_id3-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/mirelune_id3-config.cmake
  INSTALL_DESTINATION ${MIRELUNE_CMAKE_INSTALL_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/mirelune_id3-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/mirelune_id3-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/mirelune_id3-config-version.cmake
  DESTINATION ${MIRELUNE_CMAKE_INSTALL_DIR})

# The pkg-config file finds its prefix from its own place, so that an
# install with `cmake --install --prefix DIR` (or a moved tree) still points
# at itself. Absolute directories are used as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MIRELUNE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(MIRELUNE_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(MIRELUNE_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(MIRELUNE_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/mirelune_id3.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/mirelune_id3.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mirelune_id3.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The licence and the list of changes, where Debian keeps a package's papers.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mirelune-id3)
