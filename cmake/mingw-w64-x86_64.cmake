# SPDX-License-Identifier: MIT
# Cross-build of brindlex.exe for 64-bit Windows with mingw-w64 on Debian
# (g++-mingw-w64-x86-64-posix), tested under Wine:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The program is linked statically, so it needs only KERNEL32.dll and
# msvcrt.dll, which every Windows (and Wine) has; ctest runs each test
# program through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(brindlex_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${brindlex_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${brindlex_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${brindlex_mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${brindlex_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(BRINDLEX_WINE NAMES wine wine64)
if(BRINDLEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRINDLEX_WINE})
endif()
