# nlohmann_json for the MinGW builds: the host package's headers.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ROVOVU_WIN_DEPS}/include/header-only")
endif()
set(nlohmann_json_FOUND TRUE)
