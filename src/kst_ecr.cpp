// Element and list operations (builders, BCD amounts, encoder, lookup) and ECR frames:
// the reply and request encoders, the check of a received request, the reply decoder.
#include "kst_ecr.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "log_utils.h"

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
  // Each syntax error repeats the whole input text in quotes, so a log line shows exactly what was
  // refused.
  const auto syntaxError = [&] { return MakeErr(fmt::format("parsing \"{}\": invalid syntax", text)); };
  std::size_t i = 0;
  // At most one leading sign. Only "-" sets negative; "+" is consumed and leaves it false.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  const std::size_t intBegin = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  out.intDigits = text.substr(intBegin, i - intBegin);
  if (i < text.size() && text[i] == '.') {
    const std::size_t fracBegin = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    out.fracDigits = text.substr(fracBegin, i - fracBegin);
  }
  // A number needs digits on at least one side of the point: ".5" and "5." pass, while "", "+" and
  // "." are refused.
  if (out.intDigits.empty() && out.fracDigits.empty()) return syntaxError();
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // An "e" with nothing after it, or only a sign after it ("1e", "1e-"), is refused. "1ex" gets
    // past here and fails the end check below.
    if (i == text.size()) return syntaxError();
    for (; i < text.size() && IsDigit(text[i]); ++i)
      if (out.exponent < 1000000) out.exponent = out.exponent * 10 + (text[i] - '0');
    if (negative) out.exponent = -out.exponent;
  }
  // Anything left over, such as a blank, a second point or a letter, makes the whole text invalid.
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
  // Every value made only of zeros ("0", "-0.00", "0e9") gives 0 without looking at the exponent.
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
  // A negative shift cuts that many trailing digits. "1.234" has four digits and shift -1, which
  // keeps "123" (123 hundredths). If the cut covers every digit, the result is 0.
  if (shift < 0) {
    if (static_cast<long>(significant) <= -shift) {
      out = 0;
      return std::nullopt;
    }
    kept = significant - static_cast<std::size_t>(-shift);
  } else {
    // This checks before shift is cast and used as a zero count, so a huge exponent cannot make
    // the loop below run for long.
    if (significant + static_cast<std::size_t>(shift) > kMaxDigits) return outOfRange();
    zeros = static_cast<std::size_t>(shift);
  }
  // This also catches long inputs with a negative shift, such as 25 kept digits, before they could
  // overflow the 64-bit accumulator.
  if (kept + zeros > kMaxDigits) return outOfRange();
  std::uint64_t magnitude = 0;
  for (std::size_t i = 0; i < kept; ++i) magnitude = magnitude * 10 + static_cast<std::uint64_t>(digitAt(i) - '0');
  for (std::size_t i = 0; i < zeros; ++i) magnitude *= 10;
  // 19 digits fit in uint64 but may exceed INT64_MAX. The magnitude of INT64_MIN lands here as
  // well.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return outOfRange();
  // The sign is applied after the cut, so "-1.239" becomes -123 (toward zero). "-0.001" becomes a
  // plain 0.
  out = d.negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

// Appends tag, length byte and value; the caller has checked that they encode.
void AppendElementBytes(std::string_view tag, const std::uint8_t* value, std::size_t n, Bytes& out) {
  (void)AppendHex(tag, out);
  // The caller guarantees n is at most 255, so the single length byte holds it exactly.
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), value, value + n);
}

Err BadTag(std::string_view tag) {
  return MakeErr(fmt::format("tag \"{}\" is not an even run of hexadecimal digits", tag));
}

// Checks that every character is a hex digit and the count is even. An empty tag passes this
// check.
bool IsHexTag(std::string_view tag) {
  if (tag.size() % 2 != 0) return false;
  for (char c : tag)
    if (HexNibble(c) < 0) return false;
  return true;
}

// Encoded size of an element that encodes.
std::size_t EncodedSize(const DataElement& e) { return e.Tag.size() / 2 + 1 + e.Raw.size(); }

// Encodes elements in order onto `out`, at most `limit` bytes. Elements that cannot be
// encoded are logged and skipped; once one does not fit, it and all after it are left out.
void EncodeRun(const std::vector<DataElement>& elements, std::size_t limit, Bytes& out) {
  // Only the bytes added after start count toward limit, so a frame header already in out is not
  // charged against it.
  const std::size_t start = out.size();
  std::size_t expected = 0;
  for (const DataElement& e : elements) expected += EncodedSize(e);
  // The reserve is capped at limit, so an oversized list does not reserve memory that will be cut
  // off anyway.
  out.reserve(start + std::min(expected, limit));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const DataElement& e = elements[i];
    const std::size_t before = out.size();
    // GetTlvHex appends only after all its checks pass, so a refused element leaves out untouched.
    if (Err err = e.GetTlvHex(out)) {
      LOGError("TAG Convert Fail %s : %s", e.Tag, err->text);
      continue;
    }
    // The element is written first and measured afterwards. The resize then removes its bytes, and
    // the loop stops so that later elements cannot slip in out of order.
    if (out.size() - start > limit) {
      out.resize(before);
      LOGError("ECR reply too long: %d of %d elements left out from tag %s on, TLV run limited to %d bytes",
               static_cast<int>(elements.size() - i), static_cast<int>(elements.size()), e.Tag,
               static_cast<int>(limit));
      break;
    }
  }
}

// Fills in the size field of a frame whose bytes after the size are all in place and
// appends the LRC.
void SealFrame(Bytes& frame) {
  // The size counts every byte after the two size bytes and before the LRC: version, class,
  // command and the TLV run.
  const std::size_t size = frame.size() - 3;
  frame[1] = static_cast<std::uint8_t>(size >> 8);
  frame[2] = static_cast<std::uint8_t>(size & 0xFF);
  // The LRC covers the size field and the body but not the 0x01 start byte. It is the XOR of
  // frame[1..end).
  frame.push_back(ECRGenerateLRC(frame.data() + 1, frame.size() - 1));
}

// Writes the BCD digit text of an amount other than INT64_MIN to buf, which holds at
// least kMaxBcdDigits characters; returns its length.
constexpr std::size_t kMaxBcdDigits = 22;
// Positive 115 gives "000000000115" (12 digits). Negative -115 gives "D00000000115" (D plus 11
// digits). A 19-digit positive gets a leading "0" to reach 20, so the text always packs into whole
// bytes.
std::size_t WriteBcdDigits(std::int64_t number, char* buf) {
  const bool negative = number < 0;
  // The negation is defined only because INT64_MIN is excluded by every caller.
  const auto magnitude = static_cast<std::uint64_t>(negative ? -number : number);
  char digits[20];
  const std::size_t count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  const std::size_t width = std::max<std::size_t>(count, negative ? 11 : 12);
  const std::size_t length = width + (negative ? 1 : 0);
  char* p = buf;
  // The padding '0' goes before the D, so the sign nibble stays directly in front of the digits.
  if (length % 2 != 0) *p++ = '0';
  if (negative) *p++ = 'D';
  p = std::fill_n(p, width - count, '0');
  p = std::copy(digits, digits + count, p);
  return static_cast<std::size_t>(p - buf);
}

// Hundredths of a decimal amount text, or the error AddBcdFromString reports.
Err HundredthsOfText(std::string_view text, std::int64_t& hundredths) {
  DecimalText decimal;
  Err err = ParseDecimal(text, decimal);
  // Conversion runs only when parsing succeeded. Either step's error is returned unchanged.
  if (!err) err = ToHundredths(text, decimal, hundredths);
  return err;
}

}  // namespace

bool AppendBcd(std::int64_t number, Bytes& out) {
  // INT64_MIN is reported as false and nothing is appended.
  if (number == std::numeric_limits<std::int64_t>::min()) return false;
  char buf[kMaxBcdDigits];
  (void)AppendHex(std::string_view(buf, WriteBcdDigits(number, buf)), out);  // digits and D only
  return true;
}

Err AppendTlv(std::string_view tag, std::string_view value, Bytes& out) {
  if (!IsHexTag(tag)) return BadTag(tag);
  // Lengths of 0 through 255 are accepted. Anything longer is refused before the tag is written,
  // so out stays unchanged on failure.
  if (value.size() > 255) return MakeErr(fmt::format("value length {} does not fit one byte", value.size()));
  AppendElementBytes(tag, reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), out);
  return std::nullopt;
}

Err AppendBcdTlv(std::string_view tag, std::int64_t number, Bytes& out) {
  if (!IsHexTag(tag)) return BadTag(tag);
  if (number == std::numeric_limits<std::int64_t>::min())
    return MakeErr(fmt::format("amount {} has no BCD form", number));
  (void)AppendHex(tag, out);
  // A placeholder length byte is written first and patched once the packed digits are in. The
  // usual 12 digits give 6.
  const std::size_t lengthAt = out.size();
  out.push_back(0);
  (void)AppendBcd(number, out);
  out[lengthAt] = static_cast<std::uint8_t>(out.size() - lengthAt - 1);
  return std::nullopt;
}

Err HundredthsFromText(std::string_view text, std::int64_t& hundredths) {
  return HundredthsOfText(text, hundredths);
}

// --- DataElement ---------------------------------------------------------------

Err DataElement::GetTlvHex(Bytes& out) const {
  // Only Tag, Length and Raw are encoded; Value plays no part. Length must agree with the number
  // of Raw bytes.
  if (!IsHexTag(Tag)) return BadTag(Tag);
  if (Length < 0 || Length > 255) return MakeErr(fmt::format("value length {} does not fit one byte", Length));
  if (static_cast<std::size_t>(Length) != Raw.size())
    return MakeErr(fmt::format("length {} differs from the {} value bytes", Length, Raw.size()));
  AppendElementBytes(Tag, Raw.data(), Raw.size(), out);
  return std::nullopt;
}

// --- DataElementList -----------------------------------------------------------

void DataElementList::AddRawElement(std::string_view tag, const Bytes& raw) { AddRawElement(tag, Bytes(raw)); }

void DataElementList::AddRawElement(std::string_view tag, Bytes&& raw) {
  DataElement& e = Elements.emplace_back();
  e.Tag = tag;
  // Length and Value are both taken from raw before it is moved into Raw, which leaves raw empty.
  e.Length = static_cast<std::int32_t>(raw.size());
  e.Value.assign(raw.begin(), raw.end());
  e.Raw = std::move(raw);
}

void DataElementList::AddRawElement(std::string_view tag, std::string_view text) {
  DataElement& e = Elements.emplace_back();
  e.Tag = tag;
  // Raw holds the text's bytes and Value holds the text itself, so both read the same.
  e.Raw.assign(text.begin(), text.end());
  e.Length = static_cast<std::int32_t>(text.size());
  e.Value = text;
}

Err DataElementList::AddBcdFromString(std::string_view tag, const std::string& strValue) {
  std::int64_t hundredths = 0;
  // On a parse or range error nothing is added to the list and the error goes back to the caller.
  if (Err err = HundredthsOfText(strValue, hundredths)) {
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
  // Value keeps the digit text ("000000000115") while Raw holds the packed bytes; Length is the
  // byte count (6).
  char digits[kMaxBcdDigits];
  const std::size_t n = WriteBcdDigits(number, digits);
  DataElement& e = Elements.emplace_back();
  e.Tag = tag;
  (void)AppendHex(std::string_view(digits, n), e.Raw);  // digits and D only: always decodes
  e.Length = static_cast<std::int32_t>(e.Raw.size());
  e.Value.assign(digits, n);
}

// start is both input and output. On a match it is set to the found index, so passing start+1
// finds the next element with the same tag. On a miss it stays unchanged.
const DataElement* DataElementList::FindElementByIndex(std::string_view tag, std::size_t& start) const {
  for (std::size_t i = start; i < Elements.size(); ++i) {
    if (Elements[i].Tag == tag) {
      start = i;
      return &Elements[i];
    }
  }
  return nullptr;
}

std::string DataElementList::GetValueFromStart(std::string_view tag) const {
  std::size_t start = 0;
  const DataElement* e = FindElementByIndex(tag, start);
  // A missing tag and an empty value both give "".
  return e ? e->Value : std::string();
}

Bytes DataElementList::GetTagValues() const {
  Bytes out;
  // No byte limit applies here, only the skipping of elements that cannot be encoded.
  EncodeRun(Elements, std::numeric_limits<std::size_t>::max(), out);
  return out;
}

Bytes DataElementList::GetECRRawBytes() const {
  // Header (start byte, size, version, class, command), the TLV run, the LRC.
  Bytes frame = {0x01, 0x00, 0x00, EcrVersion, EcrClass, EcrCommand};
  // The TLV run is capped at kMaxReplyTlvBytes, and elements past the cap are dropped whole.
  EncodeRun(Elements, kMaxReplyTlvBytes, frame);
  SealFrame(frame);
  return frame;
}

// --- Frames ----------------------------------------------------------------------

std::uint8_t ECRGenerateLRC(const std::uint8_t* inData, std::size_t n) {
  std::uint8_t lrc = 0;
  // An empty range gives 0.
  for (std::size_t i = 0; i < n; ++i) lrc ^= inData[i];
  return lrc;
}

Bytes EncodeEcrFrame(std::uint8_t version, const Bytes& payload) {
  Bytes frame;
  // The reserve covers four header bytes, the payload and the one LRC byte.
  frame.reserve(payload.size() + 5);
  frame.insert(frame.end(), {0x01, 0x00, 0x00, version});
  frame.insert(frame.end(), payload.begin(), payload.end());
  SealFrame(frame);
  return frame;
}

std::optional<std::size_t> EcrFrameLength(const Bytes& received) {
  if (received.size() < 3) return std::nullopt;
  // The total length is the size field plus the start byte, the two size bytes and the LRC; a size
  // of 0x0005 gives 9.
  return ((std::size_t{received[1]} << 8) | received[2]) + 4;
}

Err DecodeReplyFrame(const Bytes& received, DataElementList& reply) {
  // The reply is cleared first, so every failure leaves an empty list behind.
  reply = DataElementList{};
  if (received.size() < 5)
    return MakeErr(fmt::format("a reply of {} bytes is too short for a frame", received.size()));
  if (received[0] != 0x01) return MakeErr("the answer does not start with 0x01");
  // The dereference cannot fail, because at least 5 bytes were checked above.
  const std::size_t size = *EcrFrameLength(received) - 4;
  // The size must include at least the version byte, and the whole frame, LRC included, must have
  // arrived. Extra bytes after the LRC are ignored.
  if (size < 1 || size + 4 > received.size())
    return MakeErr(fmt::format("the size field {} does not fit the reply", size));
  const std::uint8_t lrc = ECRGenerateLRC(received.data() + 1, size + 2);
  if (lrc != received[3 + size])
    return MakeErr(fmt::format("LRC mismatch: received {:02X}, computed {:02X}", received[3 + size], lrc));
  reply.EcrVersion = received[3];
  // The payload runs from index 4 to before the LRC, holding class, command and TLVs. For example,
  // 01 00 03 01 C1 C2 L gives two payload bytes.
  const Bytes payload(received.begin() + 4, received.begin() + 3 + static_cast<std::ptrdiff_t>(size));
  if (Err e = KstEcrParse(payload, reply)) return MakeErr("cannot decode the reply payload: " + e->text);
  return std::nullopt;
}

EcrFrame ECRCheckFrame(const std::uint8_t* data, std::size_t n) {
  EcrFrame frame;
  if (n < kMinFrameBytes) return frame;
  if (data[0] != 0x01) {
    LOGDebug("soh_byte 0x01 ees oor baina %02X", static_cast<unsigned>(data[0]));
    return frame;
  }
  // The size is read as signed 16 bits, so a value of 0x8000 or more turns negative and fails the
  // size check below.
  const auto size = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[1] << 8 | data[2]));
  StdLogf("ECR PAcket size %d", static_cast<int>(size));
  const std::uint8_t version = data[3];
  // Only versions 1 and 2 are accepted. Every refusal returns the default frame, with ok unset.
  if (version != 1 && version != 2) {
    LOGDebug("ecr_version 0x01 or 0x02 ees oor baina %X", static_cast<unsigned>(version));
    return frame;
  }
  // Any trailing bytes beyond the declared frame are left out of the check.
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
  // The payload excludes the version byte, which is kept separately in frame.version.
  frame.payload.assign(data + 4, data + 3 + frameSize);
  return frame;
}
