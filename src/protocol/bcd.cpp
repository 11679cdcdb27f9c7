// BCD amounts: amount texts to hundredths, hundredths to packed BCD bytes, and the list
// builders AddBcdFromString and AddBcdElement.
#include "protocol/bcd.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include "log_utils.h"
#include "protocol/tlv.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a decimal amount text: sign, integer digits, fraction digits, exponent.
struct DecimalText {
  bool negative = false;
  std::string_view intDigits;
  std::string_view fracDigits;
  long exponent = 0;
};

// Parses sign, digits, optional fraction and optional exponent, nothing else (no blanks,
// no hex floats, no inf/nan).
Err ParseDecimal(std::string_view text, DecimalText& out) {
  const auto syntaxError = [&] { return MakeErr(fmt::format("parsing \"{}\": invalid syntax", text)); };
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  const std::size_t intBegin = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  out.intDigits = text.substr(intBegin, i - intBegin);
  if (i < text.size() && text[i] == '.') {
    const std::size_t fracBegin = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    out.fracDigits = text.substr(fracBegin, i - fracBegin);
  }
  if (out.intDigits.empty() && out.fracDigits.empty()) return syntaxError();
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return syntaxError();
    for (; i < text.size() && IsDigit(text[i]); ++i)
      if (out.exponent < 1000000) out.exponent = out.exponent * 10 + (text[i] - '0');
    if (negative) out.exponent = -out.exponent;
  }
  if (i != text.size()) return syntaxError();
  return std::nullopt;
}

// Hundredths of a parsed amount, computed on its decimal digits so that no binary
// rounding creeps in ("1.15" is 115, "293.90" is 29390); digits beyond the hundredths
// are cut off toward zero. INT64_MIN is refused too: it has no BCD form.
Err ToHundredths(std::string_view text, const DecimalText& d, std::int64_t& out) {
  const auto outOfRange = [&] {
    return MakeErr(fmt::format("\"{}\": hundredths outside the signed 64-bit range", text));
  };
  // The digits of integer and fraction part together, leading zeros dropped.
  std::string_view intDigits = d.intDigits;
  std::string_view fracDigits = d.fracDigits;
  while (!intDigits.empty() && intDigits.front() == '0') intDigits.remove_prefix(1);
  if (intDigits.empty())
    while (!fracDigits.empty() && fracDigits.front() == '0') fracDigits.remove_prefix(1);
  const std::size_t significant = intDigits.size() + fracDigits.size();
  if (significant == 0) {
    out = 0;
    return std::nullopt;
  }
  const auto digitAt = [&](std::size_t i) { return i < intDigits.size() ? intDigits[i] : fracDigits[i - intDigits.size()]; };
  // The value is digits x 10^shift hundredths.
  const long shift = d.exponent + 2 - static_cast<long>(d.fracDigits.size());
  constexpr std::size_t kMaxDigits = 19;  // every 19-digit number fits in 64 unsigned bits
  std::size_t kept = significant;
  std::size_t zeros = 0;
  if (shift < 0) {
    if (static_cast<long>(significant) <= -shift) {
      out = 0;
      return std::nullopt;
    }
    kept = significant - static_cast<std::size_t>(-shift);
  } else {
    if (significant + static_cast<std::size_t>(shift) > kMaxDigits) return outOfRange();
    zeros = static_cast<std::size_t>(shift);
  }
  if (kept + zeros > kMaxDigits) return outOfRange();
  std::uint64_t magnitude = 0;
  for (std::size_t i = 0; i < kept; ++i) magnitude = magnitude * 10 + static_cast<std::uint64_t>(digitAt(i) - '0');
  for (std::size_t i = 0; i < zeros; ++i) magnitude *= 10;
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return outOfRange();
  out = d.negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

// Writes the BCD digit text of an amount other than INT64_MIN to buf, which holds at
// least kMaxBcdDigits characters; returns its length.
constexpr std::size_t kMaxBcdDigits = 22;
std::size_t WriteBcdDigits(std::int64_t number, char* buf) {
  const bool negative = number < 0;
  const auto magnitude = static_cast<std::uint64_t>(negative ? -number : number);
  char digits[20];
  const std::size_t count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  const std::size_t width = std::max<std::size_t>(count, negative ? 11 : 12);
  const std::size_t length = width + (negative ? 1 : 0);
  char* p = buf;
  if (length % 2 != 0) *p++ = '0';
  if (negative) *p++ = 'D';
  p = std::fill_n(p, width - count, '0');
  p = std::copy(digits, digits + count, p);
  return static_cast<std::size_t>(p - buf);
}

}  // namespace

Err HundredthsFromText(std::string_view text, std::int64_t& hundredths) {
  DecimalText decimal;
  Err err = ParseDecimal(text, decimal);
  if (!err) err = ToHundredths(text, decimal, hundredths);
  return err;
}

bool AppendBcd(std::int64_t number, Bytes& out) {
  if (number == std::numeric_limits<std::int64_t>::min()) return false;
  char buf[kMaxBcdDigits];
  (void)AppendHex(std::string_view(buf, WriteBcdDigits(number, buf)), out);  // digits and D only
  return true;
}

Err AppendBcdTlv(std::string_view tag, std::int64_t number, Bytes& out) {
  if (Err err = CheckTlvTag(tag)) return err;
  if (number == std::numeric_limits<std::int64_t>::min())
    return MakeErr(fmt::format("amount {} has no BCD form", number));
  (void)AppendHex(tag, out);
  const std::size_t lengthAt = out.size();
  out.push_back(0);
  (void)AppendBcd(number, out);
  out[lengthAt] = static_cast<std::uint8_t>(out.size() - lengthAt - 1);
  return std::nullopt;
}

Err DataElementList::AddBcdFromString(std::string_view tag, const std::string& strValue) {
  std::int64_t hundredths = 0;
  if (Err err = HundredthsFromText(strValue, hundredths)) {
    LOGError("Tag %s: Conv error %s ", std::string(tag), err->text);
    return err;
  }
  AddBcdElement(tag, hundredths);
  return std::nullopt;
}

void DataElementList::AddBcdElement(std::string_view tag, std::int64_t number) {
  if (number == std::numeric_limits<std::int64_t>::min()) {
    LOGError("Tag %s: Conv error %s ", std::string(tag), fmt::format("amount {} has no BCD form", number));
    return;
  }
  char digits[kMaxBcdDigits];
  const std::size_t n = WriteBcdDigits(number, digits);
  DataElement& e = Elements.emplace_back();
  e.Tag = tag;
  (void)AppendHex(std::string_view(digits, n), e.Raw);  // digits and D only: always decodes
  e.Length = static_cast<std::int32_t>(e.Raw.size());
  e.Value.assign(digits, n);
}
