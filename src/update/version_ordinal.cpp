// Version ordinal for comparing version texts.
#include "update/version_ordinal.h"

#include <algorithm>

// Walks the text once: other characters are copied as they are, and each run of digits gets a
// length byte at its start that counts the digits kept. Example: "1.10" becomes byte 1, '1', '.',
// byte 2, '1', '0'.
Err VersionOrdinal(const std::string& version, std::string& ordinal) {
  std::string out;
  size_t runLengthAt = std::string::npos;  // position of the open run's length byte
  for (char c : version) {
    if (c < '0' || c > '9') {
      out += c;
      runLengthAt = std::string::npos;
      continue;
    }
    if (runLengthAt == std::string::npos) {
      runLengthAt = out.size();
      out += '\0';
    }
    const auto length = static_cast<unsigned char>(out[runLengthAt]);
    // While the run holds one 0, the next digit overwrites it. So "007" ends as length 1 and '7',
    // and "00" ends as length 1 and '0'.
    if (length == 1 && out.back() == '0') {
      out.back() = c;  // drop a leading zero
      continue;
    }
    if (length == 255) return MakeErr("VersionOrdinal: invalid version");
    out[runLengthAt] = static_cast<char>(length + 1);
    out += c;
  }
  ordinal = std::move(out);
  return std::nullopt;
}

// Comparing as unsigned keeps length bytes above 127 after shorter lengths, even where plain char
// is signed.
bool OrdinalLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}
