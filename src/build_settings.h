// Build settings: texts fixed when the program is built (generated source).
#pragma once
#include <string_view>

extern const std::string_view glRunMode;
extern const std::string_view glVersion;
extern const std::string_view glBuildDate;
extern const std::string_view glUpdateVersionURL;  // the version record of the update repository
extern const std::string_view glUpdateBinaryURL;   // where the current executable can be downloaded

// Production run mode: the run mode is exactly "PROD".
inline bool IsProdRunMode(std::string_view runMode) { return runMode == "PROD"; }
inline bool IsProduction() { return IsProdRunMode(glRunMode); }
