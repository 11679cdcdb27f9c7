// Version ordinal: a byte text whose byte-wise order is the order of versions.
#pragma once
#include <string>

#include "error.h"

// Every run of decimal digits becomes a length byte followed by the run's significant
// digits (leading zeros dropped, a run of zeros kept as one 0), so longer numbers sort
// after shorter ones. Fails with "VersionOrdinal: invalid version" when a run holds more
// than 255 significant digits.
Err VersionOrdinal(const std::string& version, std::string& ordinal);

// Whether ordinal `a` sorts before `b`, comparing bytes as unsigned values.
bool OrdinalLess(const std::string& a, const std::string& b);
