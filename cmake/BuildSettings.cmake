# Build settings: fixed when the program is built, turned into a generated source.
set(ROVOVU_RUN_MODE "DEV" CACHE STRING "Run mode; exactly PROD for the production build")
set(ROVOVU_VERSION "rovovu.1.0.1.4" CACHE STRING "Version text")
set(ROVOVU_BUILD_DATE "" CACHE STRING "Build time stamp YYYY-MM-DDTHH:MM:SS (empty: time of configuring)")
set(ROVOVU_UPDATE_VERSION_URL "http://127.0.0.1:8071/rovovu/version.json" CACHE STRING
    "Update repository: URL of the version record")
set(ROVOVU_UPDATE_BINARY_URL "http://127.0.0.1:8071/rovovu/RovOvuConn.exe" CACHE STRING
    "Update repository: URL of the current executable (reported by 'version')")
set(ROVOVU_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (64 hex digits) that update images must be signed with; empty: no updates")

# Forecourt database of the bridge. Only the production build talks to the controller's
# server on 5432; development and test builds use their own throwaway cluster.
if(ROVOVU_RUN_MODE STREQUAL "PROD")
  set(ROVOVU_DB_PORT_DEFAULT "5432")
else()
  set(ROVOVU_DB_PORT_DEFAULT "55432")
endif()
set(ROVOVU_DB_HOST "127.0.0.1" CACHE STRING "Forecourt database host")
set(ROVOVU_DB_PORT "${ROVOVU_DB_PORT_DEFAULT}" CACHE STRING "Forecourt database port")
set(ROVOVU_DB_NAME "vureravoded" CACHE STRING "Forecourt database name")
# Bounds on the forecourt server, which the bridge shares with the forecourt controller.
set(ROVOVU_DB_MAX_CONNECTIONS "8" CACHE STRING "Most database connections the bridge opens at once")
set(ROVOVU_DB_WAIT_MS "5000" CACHE STRING "Longest wait of a request for a free database connection (ms)")
set(ROVOVU_DB_CONNECT_TIMEOUT_S "5" CACHE STRING "Database connect_timeout (s)")
set(ROVOVU_DB_STATEMENT_TIMEOUT_MS "15000" CACHE STRING "Database statement_timeout (ms)")
set(ROVOVU_DB_LOCK_TIMEOUT_MS "10000" CACHE STRING "Database lock_timeout (ms)")
foreach(bound MAX_CONNECTIONS WAIT_MS CONNECT_TIMEOUT_S STATEMENT_TIMEOUT_MS LOCK_TIMEOUT_MS)
  if(NOT ROVOVU_DB_${bound} MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "ROVOVU_DB_${bound} must be a positive whole number, got '${ROVOVU_DB_${bound}}'")
  endif()
endforeach()

if(ROVOVU_BUILD_DATE STREQUAL "")
  string(TIMESTAMP ROVOVU_BUILD_DATE "%Y-%m-%dT%H:%M:%S")
endif()
if(NOT ROVOVU_BUILD_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]$")
  message(FATAL_ERROR "ROVOVU_BUILD_DATE must look like 2019-03-13T20:01:51, got '${ROVOVU_BUILD_DATE}'")
endif()

# Key material of the terminal key table (glKK, glKey), read from a key file that
# kst-keytool writes. Development and test builds fall back to the development key set
# in keys/; a PROD build must name its own key file, so the development keys cannot ship
# by accident.
set(ROVOVU_KEY_FILE "" CACHE FILEPATH
    "Key file of the terminal key table (empty: the development key set; not allowed for PROD)")
set(ROVOVU_DEV_KEY_FILE ${CMAKE_CURRENT_LIST_DIR}/../keys/dev-keyset.keys)

# rovovu_read_key_file(<file> <kk var> <key var>): reads a key file and sets the two
# variables to C initialiser lists ("0x12,0x34,...") of glKK (8 bytes) and glKey (4096).
# Format: '#' comment lines, one "kek <16 hex digits>" line, and "table <hex>" lines
# whose digits, concatenated in order, give the 4096 enciphered table bytes.
function(rovovu_read_key_file file kkVar keyVar)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Key file '${file}' does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(STRINGS "${file}" lines)
  set(kek "")
  set(table "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    elseif(line MATCHES "^kek[ \t]+([0-9A-Fa-f]+)$")
      string(APPEND kek "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^table[ \t]+([0-9A-Fa-f]+)$")
      string(APPEND table "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "Key file '${file}': unexpected line '${line}'")
    endif()
  endforeach()
  string(LENGTH "${kek}" kekLen)
  string(LENGTH "${table}" tableLen)
  if(NOT kekLen EQUAL 16 OR NOT tableLen EQUAL 8192)
    message(FATAL_ERROR "Key file '${file}' must hold an 8-byte kek and a 4096-byte table, "
      "got ${kekLen} and ${tableLen} hex digits")
  endif()
  string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1," kek "${kek}")
  string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1," table "${table}")
  set(${kkVar} "${kek}" PARENT_SCOPE)
  set(${keyVar} "${table}" PARENT_SCOPE)
endfunction()

if(ROVOVU_RUN_MODE STREQUAL "PROD")
  if(ROVOVU_KEY_FILE STREQUAL "")
    message(FATAL_ERROR "A PROD build needs its own terminal key set: pass "
      "-DROVOVU_KEY_FILE=<key file> (made with kst-keytool generate). "
      "The development key set is never used for PROD.")
  endif()
  rovovu_read_key_file("${ROVOVU_KEY_FILE}" _rovovu_kk _rovovu_key)
  rovovu_read_key_file("${ROVOVU_DEV_KEY_FILE}" _rovovu_dev_kk _rovovu_dev_key)
  if(_rovovu_kk STREQUAL _rovovu_dev_kk OR _rovovu_key STREQUAL _rovovu_dev_key)
    message(FATAL_ERROR "ROVOVU_KEY_FILE '${ROVOVU_KEY_FILE}' holds development key material, "
      "which a PROD build must not ship. Generate a production key set with kst-keytool.")
  endif()
endif()

set(ROVOVU_SETTINGS_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in)

# rovovu_add_settings(<target> RUN_MODE .. VERSION .. BUILD_DATE .. VERSION_URL .. BINARY_URL ..
#                     [KEY_FILE ..])
# Makes a small object library that defines the gl* build settings. The libraries only
# declare them, so tests can link variants (a PROD-mode one, say); as objects they are
# linked whole into each executable, wherever the libraries that use them stand on the
# link line.
function(rovovu_add_settings target)
  cmake_parse_arguments(S "" "RUN_MODE;VERSION;BUILD_DATE;VERSION_URL;BINARY_URL" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(SETTING_RUN_MODE "${S_RUN_MODE}")
  set(SETTING_VERSION "${S_VERSION}")
  set(SETTING_BUILD_DATE "${S_BUILD_DATE}")
  set(SETTING_VERSION_URL "${S_VERSION_URL}")
  set(SETTING_BINARY_URL "${S_BINARY_URL}")
  # The database address defaults to the build's cache values when not given.
  foreach(db HOST PORT NAME MAX_CONNECTIONS WAIT_MS CONNECT_TIMEOUT_S STATEMENT_TIMEOUT_MS LOCK_TIMEOUT_MS)
    set(SETTING_DB_${db} "${ROVOVU_DB_${db}}")
  endforeach()
  cmake_parse_arguments(D "" "DB_HOST;DB_PORT;DB_NAME" "" ${ARGN})
  foreach(db HOST PORT NAME)
    if(DEFINED D_DB_${db})
      set(SETTING_DB_${db} "${D_DB_${db}}")
    endif()
  endforeach()
  # The trusted update key defaults to the build's cache value when not given.
  set(SETTING_UPDATE_PUBLIC_KEY "${ROVOVU_UPDATE_PUBLIC_KEY}")
  cmake_parse_arguments(U "" "UPDATE_PUBLIC_KEY" "" ${ARGN})
  if(DEFINED U_UPDATE_PUBLIC_KEY)
    set(SETTING_UPDATE_PUBLIC_KEY "${U_UPDATE_PUBLIC_KEY}")
  endif()
  string(LENGTH "${SETTING_UPDATE_PUBLIC_KEY}" keyLength)
  if(NOT SETTING_UPDATE_PUBLIC_KEY MATCHES "^[0-9A-Fa-f]*$" OR
     NOT (keyLength EQUAL 0 OR keyLength EQUAL 64))
    message(FATAL_ERROR "UPDATE_PUBLIC_KEY must be empty or 64 hex digits, got '${SETTING_UPDATE_PUBLIC_KEY}'")
  endif()
  # The key file defaults to the build's one, and to the development key set without it.
  cmake_parse_arguments(K "" "KEY_FILE" "" ${ARGN})
  if(NOT K_KEY_FILE)
    set(K_KEY_FILE "${ROVOVU_KEY_FILE}")
  endif()
  if(NOT K_KEY_FILE)
    set(K_KEY_FILE "${ROVOVU_DEV_KEY_FILE}")
  endif()
  rovovu_read_key_file("${K_KEY_FILE}" SETTING_KK SETTING_KEY)
  configure_file(${ROVOVU_SETTINGS_TEMPLATE} ${out} @ONLY)
  add_library(${target} OBJECT ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
