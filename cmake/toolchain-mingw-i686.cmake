# 32-bit Windows (the shipped build), MinGW-w64 posix-thread compilers from Debian.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ROVOVU_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw/toolchain-mingw-common.cmake)
