// KstAppVersion: the version record the update repository publishes and "version" prints.
#pragma once
#include <string>

struct KstAppVersion {
  std::string BuildDate;   // "build_date"
  std::string OsType;      // "os_type"
  std::string Version;     // "version"
  std::string BinaryPath;  // "path"
};
