# Build settings: fixed when the program is built, turned into a generated source.
set(ROVOVU_RUN_MODE "DEV" CACHE STRING "Run mode; exactly PROD for the production build")
set(ROVOVU_VERSION "rovovu.1.0.1.4" CACHE STRING "Version text")
set(ROVOVU_BUILD_DATE "" CACHE STRING "Build time stamp YYYY-MM-DDTHH:MM:SS (empty: time of configuring)")
set(ROVOVU_UPDATE_VERSION_URL "http://127.0.0.1:8071/rovovu/version.json" CACHE STRING
    "Update repository: URL of the version record")
set(ROVOVU_UPDATE_BINARY_URL "http://127.0.0.1:8071/rovovu/RovOvuConn.exe" CACHE STRING
    "Update repository: URL of the current executable (reported by 'version')")

if(ROVOVU_BUILD_DATE STREQUAL "")
  string(TIMESTAMP ROVOVU_BUILD_DATE "%Y-%m-%dT%H:%M:%S")
endif()
if(NOT ROVOVU_BUILD_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]$")
  message(FATAL_ERROR "ROVOVU_BUILD_DATE must look like 2019-03-13T20:01:51, got '${ROVOVU_BUILD_DATE}'")
endif()

set(ROVOVU_SETTINGS_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in)

# rovovu_add_settings(<target> RUN_MODE .. VERSION .. BUILD_DATE .. VERSION_URL .. BINARY_URL ..)
# Makes a small static library that defines the gl* build settings. The core
# library only declares them, so tests can link variants (a PROD-mode one, say).
function(rovovu_add_settings target)
  cmake_parse_arguments(S "" "RUN_MODE;VERSION;BUILD_DATE;VERSION_URL;BINARY_URL" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(SETTING_RUN_MODE "${S_RUN_MODE}")
  set(SETTING_VERSION "${S_VERSION}")
  set(SETTING_BUILD_DATE "${S_BUILD_DATE}")
  set(SETTING_VERSION_URL "${S_VERSION_URL}")
  set(SETTING_BINARY_URL "${S_BINARY_URL}")
  configure_file(${ROVOVU_SETTINGS_TEMPLATE} ${out} @ONLY)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
