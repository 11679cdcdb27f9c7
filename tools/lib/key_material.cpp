// Terminal key material for the tools: key-file and plain-table reading, level-2 enciphering.
#include "key_material.h"

#include <gcrypt.h>

#include <cctype>
#include <fstream>
#include <vector>

namespace keymat {

namespace {

// Non-empty lines without surrounding blanks, '#' comment lines left out.
Err ReadLines(const std::string& path, std::vector<std::string>& lines) {
  // Lines are appended without clearing the vector first, so callers pass an empty one.
  std::ifstream in(path);
  if (!in) return MakeErr("cannot read " + path);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    line.erase(0, start);
    // The '#' test runs after trimming, so indented comment lines are dropped as well.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return std::nullopt;
}

}  // namespace

Err ParseHex(const std::string& text, Bytes& out) {
  std::string digits;
  for (char c : text) {
    // Blanks are skipped anywhere, even inside a digit pair, so "a b" reads as the single byte
    // 0xab.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (HexNibble(c) < 0) return MakeErr("not a hex digit: '" + std::string(1, c) + "'");
    digits += c;
  }
  if (digits.size() % 2 != 0) return MakeErr("odd number of hex digits");
  // The output is cleared only after every character has been checked, so a rejected text leaves
  // the previous contents of out untouched.
  out.clear();
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(HexNibble(digits[i]) * 16 + HexNibble(digits[i + 1])));
  return std::nullopt;
}

Err ReadKeyFile(const std::string& path, Bytes& kek, Bytes& enciphered) {
  std::vector<std::string> lines;
  if (Err e = ReadLines(path, lines)) return e;
  std::string kekHex, tableHex;
  for (const std::string& line : lines) {
    // The keyword runs up to the first blank or tab, and everything after that one separator is
    // the hex. A line holding only the keyword adds nothing.
    const std::size_t sp = line.find_first_of(" \t");
    const std::string word = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    // Repeated kek or table lines are joined in file order, so a long hex run can span many lines.
    if (word == "kek")
      kekHex += rest;
    else if (word == "table")
      tableHex += rest;
    else
      return MakeErr(path + ": unexpected line starting with '" + word + "'");
  }
  if (Err e = ParseHex(kekHex, kek)) return MakeErr(path + ": kek: " + e->text);
  if (Err e = ParseHex(tableHex, enciphered)) return MakeErr(path + ": table: " + e->text);
  // Lengths are checked only after both hex runs have parsed, so a size error can still leave
  // parsed bytes in kek and enciphered.
  if (kek.size() != kKekSize || enciphered.size() != kTableSize)
    return MakeErr(path + ": needs an 8-byte kek and a 4096-byte table");
  return std::nullopt;
}

Err ReadPlainTable(const std::string& path, Bytes& table) {
  std::vector<std::string> lines;
  if (Err e = ReadLines(path, lines)) return e;
  table.clear();
  for (const std::string& line : lines) {
    Bytes key;
    if (Err e = ParseHex(line, key)) return MakeErr(path + ": " + e->text);
    if (key.size() != kKeySize) return MakeErr(path + ": every line must hold one 16-byte key");
    // Keys are appended in file order, so key n sits at offset n*16.
    table.insert(table.end(), key.begin(), key.end());
    WipeBytes(key);
  }
  // 256 keys of 16 bytes make the required 4096 bytes.
  if (table.size() != kTableSize) return MakeErr(path + ": needs 256 keys");
  return std::nullopt;
}

Err LoadTable(const std::string& option, const std::string& path, Bytes& table) {
  if (option == "--table") return ReadPlainTable(path, table);
  if (option != "--key-file") return MakeErr("expected --key-file or --table");
  Bytes kek, enciphered;
  if (Err e = ReadKeyFile(path, kek, enciphered)) return e;
  table = TripleDesDecrypt(kek, enciphered);
  WipeBytes(kek);
  // A deciphering result that is not exactly 4096 bytes is reported as a failure.
  if (table.size() != kTableSize) return MakeErr(path + ": cannot decipher the table");
  return std::nullopt;
}

Err EcbEncrypt(const Bytes& key24, const Bytes& plain, Bytes& out) {
  if (!EnsureGcrypt()) return MakeErr("libgcrypt unusable");
  gcry_cipher_hd_t h = nullptr;
  if (gcry_error_t e = gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0))
    return MakeErr(gcry_strerror(e));
  // libgcrypt reports GPG_ERR_WEAK_KEY from setkey but keeps the key once weak keys are allowed,
  // so that code is cleared below and treated as success.
  gcry_error_t e = gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  if (!e) {
    e = gcry_cipher_setkey(h, key24.data(), key24.size());
    if (gcry_err_code(e) == GPG_ERR_WEAK_KEY) e = 0;
  }
  // ECB works on whole 8-byte blocks, so plain must already be padded to a multiple of 8.
  out.resize(plain.size());
  if (!e && !plain.empty()) e = gcry_cipher_encrypt(h, out.data(), out.size(), plain.data(), plain.size());
  // The handle is closed on every path after a successful open, before any error is returned.
  gcry_cipher_close(h);
  if (e) return MakeErr(gcry_strerror(e));
  return std::nullopt;
}

Err EncipherLevel2(const Bytes& table, std::uint8_t cls, std::uint8_t cmd,
                   const std::array<std::uint8_t, 3>& idx, const Bytes& tlv, Bytes& payload) {
  if (table.size() != kTableSize) return MakeErr("the key table must hold 4096 bytes");
  // An index of at most 255 keeps the slice inside the table, e.g. index 3 gives bytes 48 to 63.
  const auto key = [&](std::uint8_t i) {
    return Bytes(table.begin() + i * kKeySize, table.begin() + (i + 1) * kKeySize);
  };
  // Secret wipes each intermediate on scope exit, including early returns.
  Secret k1(key(idx[0])), k2(key(idx[1])), k3(key(idx[2]));
  Secret partial(PubXor(k1.b, k2.b));
  Secret messageKey(PubXor(partial.b, k3.b));
  Secret digest(Md5(messageKey.b));
  if (digest.b.size() != 16) return MakeErr("MD5 unavailable");
  Secret cipherKey(digest.b);
  // The 16-byte digest followed by its own first 8 bytes gives a 24-byte key laid out as K1, K2,
  // K1.
  cipherKey.b.insert(cipherKey.b.end(), digest.b.begin(), digest.b.begin() + 8);

  Bytes ciphertext;
  if (Err e = EcbEncrypt(cipherKey.b, ZeroPadding(tlv, 8), ciphertext)) return e;
  // The 5-byte header of class, command and the three indices goes in front of the ciphertext.
  payload = {cls, cmd, idx[0], idx[1], idx[2]};
  payload.insert(payload.end(), ciphertext.begin(), ciphertext.end());
  return std::nullopt;
}

Err ParseByte(const std::string& text, int base, std::uint8_t& out) {
  try {
    std::size_t used = 0;
    // stol throws when there are no digits or the value overflows long. Both cases fall through to
    // the error below.
    const long v = std::stol(text, &used, base);
    // Requiring every character to be consumed rejects trailing text such as "12x", and the range
    // check rejects "-1" and "256".
    if (used == text.size() && v >= 0 && v <= 255) {
      out = static_cast<std::uint8_t>(v);
      return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return MakeErr("'" + text + "' is not a byte value");
}

}  // namespace keymat
