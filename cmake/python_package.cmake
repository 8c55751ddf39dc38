# SPDX-License-Identifier: MIT
# The Python module's install rules and its Debian package, python3-brindlex
# (included by install_rules.cmake with -DBRINDLEX_PYTHON=ON).
#
#   cmake --install build [--prefix P]    P/BRINDLEX_PYTHON_INSTALL_DIR/brindlex/
#   cpack --config build/CPackPython3Config.cmake
#                                         python3-brindlex_VERSION_ARCH.deb, the
#                                         package under /usr/lib/python3/dist-packages
#
# Two components: "python", the package under the prefix's site directory,
# installed with everything else; and "python_deb", the same files where
# Debian keeps the modules of its packages, installed only into the .deb.
# Neither goes into the brindlex package itself.

# The site directory of the interpreter under a prefix: dist-packages for
# Debian's Python (which reads PREFIX/lib/python3.X/dist-packages for
# /usr/local, and for /usr), site-packages for any other.
execute_process(
  COMMAND ${BRINDLEX_PYTHON_EXECUTABLE} -c "import sys, sysconfig
deb = 'deb_system' in sysconfig.get_scheme_names()
major, minor = sys.version_info[:2]
print(major, minor, 'dist-packages' if deb else 'site-packages', sep=';')"
  OUTPUT_VARIABLE brindlex_python_facts OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
list(GET brindlex_python_facts 0 brindlex_python_major)
list(GET brindlex_python_facts 1 brindlex_python_minor)
list(GET brindlex_python_facts 2 brindlex_python_site)
math(EXPR brindlex_python_next_minor "${brindlex_python_minor} + 1")
set(BRINDLEX_PYTHON_INSTALL_DIR
  lib/python${brindlex_python_major}.${brindlex_python_minor}/${brindlex_python_site} CACHE STRING
  "Where `cmake --install` puts the Python package, relative to the prefix")

foreach(component_dir IN ITEMS "python;${BRINDLEX_PYTHON_INSTALL_DIR}" "python_deb;lib/python3/dist-packages")
  list(GET component_dir 0 component)
  list(GET component_dir 1 dir)
  if(component STREQUAL python_deb)
    set(exclude EXCLUDE_FROM_ALL)
  else()
    set(exclude)
  endif()
  install(TARGETS brindlex_python LIBRARY DESTINATION ${dir}/brindlex COMPONENT ${component} ${exclude})
  install(FILES ${BRINDLEX_PYTHON_SOURCES} DESTINATION ${dir}/brindlex COMPONENT ${component} ${exclude})
endforeach()

# What a Debian package holds beside its files: brindlex's copyright and
# changelog (the same source, so the same history), and the maintainer
# scripts that compile the Python files on install and remove the compiled
# ones on removal (else `import brindlex` as root leaves __pycache__ behind).
set(brindlex_python_deb_dir ${PROJECT_BINARY_DIR}/python3-brindlex)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-brindlex COMPONENT python_deb EXCLUDE_FROM_ALL)
foreach(script IN ITEMS postinst prerm)
  file(COPY ${PROJECT_SOURCE_DIR}/python/debian/${script} DESTINATION ${brindlex_python_deb_dir}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
endforeach()

# The package's CPack settings over those of brindlex's own (which the file
# written here reads first, at packaging time), and only the python_deb
# component in it.
configure_file(${PROJECT_SOURCE_DIR}/python/debian/CPackPython3Config.cmake.in
  ${PROJECT_BINARY_DIR}/CPackPython3Config.cmake @ONLY)
# brindlex's own package lists its components by name (install_rules.cmake),
# so none of the module's goes into it.
