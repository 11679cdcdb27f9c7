// Element and list operations (builders, BCD amounts, encoder, lookup) and ECR frames.
#include "kst_ecr.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "log_utils.h"

namespace {

// Value of one hexadecimal digit of either case, or -1.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes an even run of hexadecimal digits; none otherwise.
std::optional<Bytes> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexNibble(text[i]);
    const int lo = HexNibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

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
  std::string digits = std::string(d.intDigits) + std::string(d.fracDigits);
  const std::size_t firstSignificant = digits.find_first_not_of('0');
  if (firstSignificant == std::string::npos) {
    out = 0;
    return std::nullopt;
  }
  digits.erase(0, firstSignificant);
  // The value is digits x 10^shift hundredths.
  const long shift = d.exponent + 2 - static_cast<long>(d.fracDigits.size());
  constexpr std::size_t kMaxDigits = 19;  // every 19-digit number fits in 64 unsigned bits
  if (shift < 0) {
    if (static_cast<long>(digits.size()) <= -shift) {
      out = 0;
      return std::nullopt;
    }
    digits.resize(digits.size() - static_cast<std::size_t>(-shift));
  } else {
    if (digits.size() + static_cast<std::size_t>(shift) > kMaxDigits) return outOfRange();
    digits.append(static_cast<std::size_t>(shift), '0');
  }
  if (digits.size() > kMaxDigits) return outOfRange();
  std::uint64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return outOfRange();
  out = d.negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

// Encodes elements in order into at most `limit` bytes. Elements that cannot be encoded
// are logged and skipped; once one does not fit, it and all after it are left out.
Bytes EncodeRun(const std::vector<DataElement>& elements, std::size_t limit) {
  Bytes out;
  Bytes one;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const DataElement& e = elements[i];
    one.clear();
    if (Err err = e.GetTlvHex(one)) {
      LOGError("TAG Convert Fail %s : %s", e.Tag, err->text);
      continue;
    }
    if (one.size() > limit - out.size()) {
      LOGError("ECR reply too long: %d of %d elements left out from tag %s on, TLV run limited to %d bytes",
               static_cast<int>(elements.size() - i), static_cast<int>(elements.size()), e.Tag,
               static_cast<int>(limit));
      break;
    }
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

}  // namespace

std::optional<std::string> BcdDigitText(std::int64_t number) {
  if (number == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  std::string text = number >= 0 ? fmt::format("{:012d}", number) : fmt::format("D{:011d}", -number);
  if (text.size() % 2 != 0) text.insert(text.begin(), '0');
  return text;
}

// --- DataElement ---------------------------------------------------------------

Err DataElement::GetTlvHex(Bytes& out) const {
  const std::optional<Bytes> tagBytes = DecodeHex(Tag);
  if (!tagBytes) return MakeErr(fmt::format("tag \"{}\" is not an even run of hexadecimal digits", Tag));
  if (Length < 0 || Length > 255) return MakeErr(fmt::format("value length {} does not fit one byte", Length));
  if (static_cast<std::size_t>(Length) != Raw.size())
    return MakeErr(fmt::format("length {} differs from the {} value bytes", Length, Raw.size()));
  out.insert(out.end(), tagBytes->begin(), tagBytes->end());
  out.push_back(static_cast<std::uint8_t>(Length));
  out.insert(out.end(), Raw.begin(), Raw.end());
  return std::nullopt;
}

// --- DataElementList -----------------------------------------------------------

void DataElementList::AddRawElement(const std::string& tag, const Bytes& raw) {
  DataElement e;
  e.Tag = tag;
  e.Raw = raw;
  e.Length = static_cast<std::int32_t>(raw.size());
  e.Value = ToText(raw);
  Elements.push_back(std::move(e));
}

Err DataElementList::AddBcdFromString(const std::string& tag, const std::string& strValue) {
  DecimalText decimal;
  std::int64_t hundredths = 0;
  Err err = ParseDecimal(strValue, decimal);
  if (!err) err = ToHundredths(strValue, decimal, hundredths);
  if (err) {
    LOGError("Tag %s: Conv error %s ", tag, err->text);
    return err;
  }
  AddBcdElement(tag, hundredths);
  return std::nullopt;
}

void DataElementList::AddBcdElement(const std::string& tag, std::int64_t number) {
  const std::optional<std::string> digits = BcdDigitText(number);
  if (!digits) {
    LOGError("Tag %s: Conv error %s ", tag, fmt::format("amount {} has no BCD form", number));
    return;
  }
  DataElement e;
  e.Tag = tag;
  e.Raw = *DecodeHex(*digits);  // digits and D only: always decodes
  e.Length = static_cast<std::int32_t>(e.Raw.size());
  e.Value = *digits;
  Elements.push_back(std::move(e));
}

const DataElement* DataElementList::FindElementByIndex(const std::string& tag, std::size_t& start) const {
  for (std::size_t i = start; i < Elements.size(); ++i) {
    if (Elements[i].Tag == tag) {
      start = i;
      return &Elements[i];
    }
  }
  return nullptr;
}

std::string DataElementList::GetValueFromStart(const std::string& tag) const {
  std::size_t start = 0;
  const DataElement* e = FindElementByIndex(tag, start);
  return e ? e->Value : std::string();
}

Bytes DataElementList::GetTagValues() const {
  return EncodeRun(Elements, std::numeric_limits<std::size_t>::max());
}

Bytes DataElementList::GetECRRawBytes() const {
  const Bytes tlv = EncodeRun(Elements, kMaxReplyTlvBytes);
  const std::size_t size = tlv.size() + 3;
  Bytes frame;
  frame.reserve(tlv.size() + 7);
  frame.push_back(0x01);
  frame.push_back(static_cast<std::uint8_t>(size >> 8));
  frame.push_back(static_cast<std::uint8_t>(size & 0xFF));
  frame.push_back(EcrVersion);
  frame.push_back(EcrClass);
  frame.push_back(EcrCommand);
  frame.insert(frame.end(), tlv.begin(), tlv.end());
  frame.push_back(ECRGenerateLRC(frame.data() + 1, frame.size() - 1));
  return frame;
}

// --- Frames ----------------------------------------------------------------------

std::uint8_t ECRGenerateLRC(const std::uint8_t* inData, std::size_t n) {
  std::uint8_t lrc = 0;
  for (std::size_t i = 0; i < n; ++i) lrc ^= inData[i];
  return lrc;
}

EcrFrame ECRCheckFrame(const std::uint8_t* data, std::size_t n) {
  EcrFrame frame;
  if (n < kMinFrameBytes) return frame;
  if (data[0] != 0x01) {
    LOGDebug("soh_byte 0x01 ees oor baina %02X", static_cast<unsigned>(data[0]));
    return frame;
  }
  const auto size = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[1] << 8 | data[2]));
  StdLogf("ECR PAcket size %d", static_cast<int>(size));
  const std::uint8_t version = data[3];
  if (version != 1 && version != 2) {
    LOGDebug("ecr_version 0x01 or 0x02 ees oor baina %X", static_cast<unsigned>(version));
    return frame;
  }
  if (size < 1 || static_cast<std::size_t>(size) + 4 > n) return frame;
  const auto frameSize = static_cast<std::size_t>(size);
  const std::uint8_t computed = ECRGenerateLRC(data + 1, frameSize + 2);
  const std::uint8_t received = data[3 + frameSize];
  if (computed != received) {
    LOGDebug("ECR LRC CHECK FAIL %X != %X", static_cast<unsigned>(received), static_cast<unsigned>(computed));
    return frame;
  }
  frame.ok = true;
  frame.version = version;
  frame.payload.assign(data + 4, data + 3 + frameSize);
  return frame;
}
