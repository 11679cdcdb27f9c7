// Byte strings and the hexadecimal helpers shared by the protocol code.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }
