# Common part of the MinGW-w64 toolchains (included by toolchain-mingw-<arch>.cmake after
# ROVOVU_MINGW_TRIPLET is set). ROVOVU_WIN_DEPS names the dependency prefix made by
# scripts/windows-common.sh: libpq cross-built, plus links to the header-only libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ROVOVU_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ROVOVU_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ROVOVU_MINGW_TRIPLET}-windres)

# Try-compiles run in their own project; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROVOVU_WIN_DEPS ROVOVU_MINGW_TRIPLET)
if(NOT ROVOVU_WIN_DEPS AND DEFINED ENV{ROVOVU_WIN_DEPS})
  set(ROVOVU_WIN_DEPS $ENV{ROVOVU_WIN_DEPS})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${ROVOVU_MINGW_TRIPLET} ${ROVOVU_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# fmt and nlohmann_json are used header-only from the host's packages (see mingw/*-config.cmake).
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/fmt CACHE PATH "" FORCE)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/nlohmann_json CACHE PATH "" FORCE)
set(ASIO_INCLUDE_DIR ${ROVOVU_WIN_DEPS}/include/header-only CACHE PATH "" FORCE)
set(HTTPLIB_INCLUDE_DIR ${ROVOVU_WIN_DEPS}/include/header-only CACHE PATH "" FORCE)

# No MinGW runtime DLLs to ship: libgcc, libstdc++ and winpthread are linked in. The
# libraries shipped as DLLs (libpq, libgcrypt) are linked through import libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 7 and later; Asio and httplib need at least Vista's API.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# -O2 rather than -O3: GCC 12 at -O3 gives false -Wrestrict warnings inside std::string.
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
