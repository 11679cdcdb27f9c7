// Terminal key material for the tools: key files, plain key tables and the level-2
// enciphering a terminal does. Tools only: the bridge itself never enciphers.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "error.h"
#include "protocol/bytes.h"
#include "protocol/level2.h"

namespace keymat {

inline constexpr std::size_t kKekSize = 8;
inline constexpr std::size_t kTableSize = 4096;
inline constexpr std::size_t kKeySize = 16;

// Secret buffer zeroed when it goes out of scope.
struct Secret {
  Bytes b;
  Secret() = default;
  explicit Secret(Bytes v) : b(std::move(v)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { WipeBytes(b); }
};

// Hex text to bytes; blanks between digit pairs are allowed.
Err ParseHex(const std::string& text, Bytes& out);
// A byte value 0-255 written in `base` (10 for key indices, 16 for class and command).
Err ParseByte(const std::string& text, int base, std::uint8_t& out);

// Key file: '#' comments, one "kek <hex>" line and "table <hex>" lines (8 + 4096 bytes).
Err ReadKeyFile(const std::string& path, Bytes& kek, Bytes& enciphered);
// Plain table: 256 lines of 32 hex digits, key 0 first.
Err ReadPlainTable(const std::string& path, Bytes& table);
// The plain 4096-byte table from a key file (option "--key-file") or a plain table
// (option "--table").
Err LoadTable(const std::string& option, const std::string& path, Bytes& table);

// Triple-DES ECB encryption of whole blocks with a 24-byte key; weak keys are accepted.
Err EcbEncrypt(const Bytes& key24, const Bytes& plain, Bytes& out);

// A level-2 payload: class, command, the three key indices, then the TLV run zero-padded
// to whole blocks and enciphered under MD5(key[i1] ^ key[i2] ^ key[i3]) (two-key 3DES).
Err EncipherLevel2(const Bytes& table, std::uint8_t cls, std::uint8_t cmd,
                   const std::array<std::uint8_t, 3>& idx, const Bytes& tlv, Bytes& payload);

}  // namespace keymat
