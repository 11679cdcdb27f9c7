# Third-party libraries, all from Debian (and MinGW builds of the same).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PostgreSQL REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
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
if(WIN32)
  target_link_libraries(rovovu_deps INTERFACE ws2_32 mswsock advapi32)
endif()
