// Hexadecimal decoding and encoding shared by the protocol code, the update signatures and
// the tools.
#include "protocol/bytes.h"

// Value of one hexadecimal digit of either case, or -1.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends the bytes of an even run of hexadecimal digits to out; on anything else it
// appends nothing and returns false.
bool AppendHex(std::string_view text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  const std::size_t start = out.size();
  out.resize(start + text.size() / 2);
  std::uint8_t* p = out.data() + start;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexNibble(text[i]);
    const int lo = HexNibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      out.resize(start);
      return false;
    }
    *p++ = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string UpperHex(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}
