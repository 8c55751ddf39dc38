# SPDX-License-Identifier: MIT
# The Windows program as a zip: `cpack -G ZIP` in the cross-build makes
# brindlex-VERSION-win64.zip, which holds at its top
#   brindlex.exe   the program, linked statically (KERNEL32 and msvcrt only)
#   README.txt     how to use it in cmd and PowerShell
#   LICENSE.txt    the MIT licence
install(TARGETS brindlex RUNTIME DESTINATION .)
install(FILES cmake/README-windows.txt DESTINATION . RENAME README.txt)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME brindlex)
set(CPACK_PACKAGE_VENDOR "brindlex maintainers")
set(CPACK_PACKAGE_FILE_NAME brindlex-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
