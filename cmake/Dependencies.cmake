# Third-party libraries, all from Debian (and MinGW builds of the same).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PostgreSQL REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian ships cpp-httplib as a compiled library whose header only declares; its class
# layout depends on the feature macros the library was built with, so take them from
# pkg-config. Without the .pc file (MinGW) the header is the full header-only one.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()
find_library(GCRYPT_LIBRARY gcrypt REQUIRED)
find_library(GPG_ERROR_LIBRARY gpg-error REQUIRED)
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)

add_library(rovovu_deps INTERFACE)
target_include_directories(rovovu_deps INTERFACE
  ${ASIO_INCLUDE_DIR} ${HTTPLIB_INCLUDE_DIR} ${GCRYPT_INCLUDE_DIR})
target_compile_definitions(rovovu_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(rovovu_deps INTERFACE
  fmt::fmt nlohmann_json::nlohmann_json PostgreSQL::PostgreSQL
  ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY} Threads::Threads)
if(HTTPLIB_FOUND)
  target_link_libraries(rovovu_deps INTERFACE PkgConfig::HTTPLIB)
endif()
if(WIN32)
  target_link_libraries(rovovu_deps INTERFACE ws2_32 mswsock advapi32)
endif()
