// KstAppVersion: the version record printed by "version" and published by the update repository.
#pragma once
#include <string>

#include "error.h"

struct KstAppVersion {
  std::string BuildDate;   // "build_date"
  std::string OsType;      // "os_type"
  std::string Version;     // "version"
  std::string BinaryPath;  // "path"
};

// The record of this build: build date, "windows", version, executable URL.
KstAppVersion OwnVersionRecord();
// Indented JSON: one member per line, four blanks, in record order (no final newline).
Err EncodeVersionRecord(const KstAppVersion& v, std::string& out);
