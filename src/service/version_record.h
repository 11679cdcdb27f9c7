// The version record of this build and the JSON form "version" prints.
#pragma once
#include <string>

#include "error.h"
#include "update/published_version.h"

// The record of this build: build date, "windows", version, executable URL.
KstAppVersion OwnVersionRecord();
// Indented JSON: one member per line, four blanks, in record order (no final newline).
Err EncodeVersionRecord(const KstAppVersion& v, std::string& out);
