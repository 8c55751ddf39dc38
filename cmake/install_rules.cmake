# SPDX-License-Identifier: MIT
# What `cmake --install` puts under a prefix, and the Debian package made of
# it by `cpack -G DEB` (LIB is lib, or lib/<multiarch triplet> on Debian):
#   bin/brindlex                        the program
#   share/man/man1/brindlex.1.gz        its manual page
#   share/doc/brindlex/copyright        the licence (MIT), in Debian's form
#   share/doc/brindlex/changelog.gz     the release history, in Debian's form
#   LIB/libbrindlex.a                   the engine (strip/), no I/O
#   LIB/libbrindlex_text.a              the byte texts it works on (text/)
#   include/brindlex/{strip,text}.h     its public headers: <brindlex/strip.h>
#   LIB/cmake/brindlex/                 find_package(brindlex) -> brindlex::strip
#   LIB/pkgconfig/brindlex.pc           pkg-config --cflags --libs brindlex
# and, in the package only, the lintian override of a static program.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(brindlex_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/brindlex)
set(brindlex_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A project that adds brindlex as a subdirectory installs nothing of it
# unless it asks to.
option(BRINDLEX_INSTALL "Install brindlex and make its Debian package" ${BRINDLEX_TOP_LEVEL})
if(NOT BRINDLEX_INSTALL)
  return()
endif()
# The Windows program ships as a zip of its own.
if(WIN32)
  include(cmake/windows_zip.cmake)
  return()
endif()

install(TARGETS brindlex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual page and the changelog gzipped at most, with no name or time in
# the header, so that the same sources make the same bytes.
find_program(BRINDLEX_GZIP gzip REQUIRED)
set(brindlex_gzipped)
foreach(pair "man/brindlex.1=brindlex.1.gz" "cmake/debian/changelog=changelog.gz")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 gzipped)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${gzipped}
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${BRINDLEX_GZIP}
      ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_BINARY_DIR}/${gzipped}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND brindlex_gzipped ${PROJECT_BINARY_DIR}/${gzipped})
endforeach()
add_custom_target(brindlex_gzipped ALL DEPENDS ${brindlex_gzipped})
install(FILES ${PROJECT_BINARY_DIR}/brindlex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# A static-pie program looks to lintian like a shared library that lacks its
# dependencies; the override says it is meant so. Only the package has it.
if(BRINDLEX_STATIC AND BRINDLEX_LINKS_STATIC_PIE)
  install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME brindlex COMPONENT debian EXCLUDE_FROM_ALL)
endif()
install(TARGETS brindlex_strip brindlex_text EXPORT brindlex_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/brindlex/strip.h include/brindlex/text.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brindlex)

install(EXPORT brindlex_targets NAMESPACE brindlex:: FILE brindlexTargets.cmake
  DESTINATION ${brindlex_cmake_dir})
configure_package_config_file(cmake/brindlexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brindlexConfig.cmake
  INSTALL_DESTINATION ${brindlex_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brindlexConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/brindlexConfig.cmake
  ${PROJECT_BINARY_DIR}/brindlexConfigVersion.cmake DESTINATION ${brindlex_cmake_dir})

# The .pc file finds its prefix from its own place, so the tree can move.
file(RELATIVE_PATH brindlex_pc_to_prefix /${brindlex_pc_dir} /)
string(REGEX REPLACE "/$" "" brindlex_pc_to_prefix "${brindlex_pc_to_prefix}")
configure_file(cmake/brindlex.pc.in ${PROJECT_BINARY_DIR}/brindlex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brindlex.pc DESTINATION ${brindlex_pc_dir})

# Debian package: `cpack -G DEB` in the build directory.
set(CPACK_PACKAGE_NAME brindlex)
set(CPACK_PACKAGE_VENDOR "brindlex maintainers")
set(CPACK_PACKAGE_CONTACT "brindlex maintainers <maintainers@users.noreply.c-seed-ae3b3234.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn HTML into plain text, byte for byte")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "brindlex prints the plain text of an HTML file, or rewrites every file that"
  "a wildcard pattern matches with its own text. Tags, comments and script"
  "blocks are removed, block tags start new lines and a few named entities"
  "are decoded. The engine is also a static C++ library, with a CMake package"
  "and a pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Everything that `cmake --install` installs, and the package's own files.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};brindlex;Unspecified;/"
  "${PROJECT_BINARY_DIR};brindlex;debian;/")

# The Python module: its own install rules and package, python3-brindlex.
if(BRINDLEX_PYTHON)
  include(cmake/python_package.cmake)
endif()
include(CPack)
