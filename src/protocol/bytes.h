// Byte strings and the hexadecimal helpers shared by the protocol code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Value of one hexadecimal digit of either case, or -1.
int HexNibble(char c);
// Appends the bytes of an even run of hexadecimal digits to out; on anything else it
// appends nothing and returns false.
bool AppendHex(std::string_view text, Bytes& out);
// Upper-case hexadecimal, two digits per byte, no separators.
std::string UpperHex(const std::uint8_t* data, std::size_t n);
inline std::string UpperHex(const Bytes& b) { return UpperHex(b.data(), b.size()); }
inline std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }
