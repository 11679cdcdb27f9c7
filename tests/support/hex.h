// Test support: bytes written as hexadecimal text, and bytes shown as hexadecimal text.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/bytes.h"

// The bytes of the hex digits in `hex`; blanks and other separators between them are
// ignored. An odd number of digits fails the test.
inline Bytes HexBytes(std::string_view hex) {
  std::string digits;
  for (char c : hex)
    if (HexNibble(c) >= 0) digits += c;
  Bytes out;
  EXPECT_TRUE(AppendHex(digits, out)) << "odd number of hex digits in \"" << hex << "\"";
  return out;
}

// Upper-case hex of bytes (and of the bytes of a text).
inline std::string Hex(const Bytes& b) { return UpperHex(b); }
inline std::string Hex(std::string_view text) { return UpperHex(ToBytes(text)); }
// Lower-case hex of bytes, as digests and key fingerprints are printed.
inline std::string LowerHex(const Bytes& b) {
  std::string out = UpperHex(b);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return out;
}
