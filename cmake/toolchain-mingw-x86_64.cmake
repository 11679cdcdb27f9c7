# 64-bit Windows: the same code, built to be run under wine64 by the tests.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ROVOVU_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw/toolchain-mingw-common.cmake)
