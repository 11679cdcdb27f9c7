// TLV elements: decoding element runs and payloads, encoding elements and lists, and
// finding elements in a list.
#include "protocol/tlv.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "log_utils.h"

namespace {

// Appends tag, length byte and value; the caller has checked that they encode.
void AppendElementBytes(std::string_view tag, const std::uint8_t* value, std::size_t n, Bytes& out) {
  (void)AppendHex(tag, out);
  // Callers have checked n against kMaxTlvValueBytes, so this single-byte cast never wraps.
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), value, value + n);
}

// Encoded size of an element that encodes.
std::size_t EncodedSize(const DataElement& e) { return e.Tag.size() / 2 + 1 + e.Raw.size(); }

}  // namespace

// Example: "DBA7" passes; "DBA" fails because its length is odd, and "DBG7" fails because G is not
// a hexadecimal digit.
Err CheckTlvTag(std::string_view tag) {
  if (tag.size() % 2 == 0 && std::all_of(tag.begin(), tag.end(), [](char c) { return HexNibble(c) >= 0; }))
    return std::nullopt;
  return MakeErr(fmt::format("tag \"{}\" is not an even run of hexadecimal digits", tag));
}

// The text bytes are written unchanged as the value.
Err AppendTlv(std::string_view tag, std::string_view value, Bytes& out) {
  if (Err err = CheckTlvTag(tag)) return err;
  if (value.size() > kMaxTlvValueBytes)
    return MakeErr(fmt::format("value length {} does not fit one byte", value.size()));
  AppendElementBytes(tag, reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), out);
  return std::nullopt;
}

void EncodeTlvRun(const std::vector<DataElement>& elements, std::size_t limit, Bytes& out) {
  // The limit counts only bytes added after start, so a frame header already in out does not use
  // it up.
  const std::size_t start = out.size();
  std::size_t expected = 0;
  for (const DataElement& e : elements) expected += EncodedSize(e);
  // Capping the reservation at limit avoids reserving more than can be written when the elements
  // exceed it.
  out.reserve(start + std::min(expected, limit));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const DataElement& e = elements[i];
    const std::size_t before = out.size();
    // GetTlvHex appends nothing on failure, so skipping an element leaves out untouched.
    if (Err err = e.GetTlvHex(out)) {
      LOGError("TAG Convert Fail %s : %s", e.Tag, err->text);
      continue;
    }
    // Example: with limit 100 and the run at 95 bytes, a 10-byte element reaches 105. The run is
    // cut back to 95 and the loop stops, so later elements are not tried even if they are smaller.
    if (out.size() - start > limit) {
      out.resize(before);
      LOGError("ECR reply too long: %d of %d elements left out from tag %s on, TLV run limited to %d bytes",
               static_cast<int>(elements.size() - i), static_cast<int>(elements.size()), e.Tag,
               static_cast<int>(limit));
      break;
    }
  }
}

// --- decoding ------------------------------------------------------------------

std::optional<int> readTagLen(ByteReader& tlvDataBuf) {
  if (tlvDataBuf.Remaining() == 0) return std::nullopt;
  // The returned value is the raw byte, from 0 to 255.
  return tlvDataBuf.data[tlvDataBuf.pos++];
}

void TlvParse(ByteReader& tlvDataBuf, DataElementList& datas) {
  for (;;) {
    // Up to two tag bytes: a run may end in a lone tag byte.
    std::uint8_t tag[2];
    std::size_t tagLen = 0;
    while (tagLen < 2 && tlvDataBuf.Remaining() > 0) tag[tagLen++] = tlvDataBuf.data[tlvDataBuf.pos++];
    if (tagLen == 0) break;
    const std::optional<int> len = readTagLen(tlvDataBuf);
    // A lone tag byte also ends here: it never has a length byte after it.
    if (!len) break;
    const auto valueLen = static_cast<std::size_t>(*len);
    // Example: a length of 10 with 4 bytes left moves the cursor to the end and adds no element.
    if (tlvDataBuf.Remaining() < valueLen) {
      tlvDataBuf.pos = tlvDataBuf.size;  // incomplete last element: dropped
      break;
    }
    const std::uint8_t* value = tlvDataBuf.data + tlvDataBuf.pos;
    tlvDataBuf.pos += valueLen;
    DataElement& e = datas.Elements.emplace_back();
    // Tag bytes 0xDB 0xA7 become "DBA7", the form the constants in tags use.
    e.Tag = UpperHex(tag, tagLen);
    e.Raw.assign(value, value + valueLen);
    e.Length = static_cast<std::int32_t>(valueLen);
    e.Value.assign(value, value + valueLen);
  }
}

Err ReadEcrHeader(const Bytes& in, DataElementList& datas) {
  if (in.empty()) return MakeErr("TLV size Zero");
  // The class is stored even when the command byte is missing.
  datas.EcrClass = in[0];
  if (in.size() < 2) {
    datas.EcrCommand = 0;
    return MakeErr("EOF");
  }
  datas.EcrCommand = in[1];
  return std::nullopt;
}

Err KstEcrParse(const Bytes& in, DataElementList& datas) {
  if (Err err = ReadEcrHeader(in, datas)) return err;
  // ReadEcrHeader has guaranteed at least two bytes, so the run starts after class and command; a
  // malformed tail is not reported.
  ByteReader run(in.data() + 2, in.size() - 2);
  TlvParse(run, datas);
  return std::nullopt;
}

void DataElement::GetOneLevelBlock(DataElementList& datas) const {
  ByteReader reader(Raw);
  // The nested elements are appended to datas, which is not cleared first.
  TlvParse(reader, datas);
}

// --- encoding and lookup ---------------------------------------------------------

Err DataElement::GetTlvHex(Bytes& out) const {
  if (Err err = CheckTlvTag(Tag)) return err;
  // Length is checked while still signed, so a negative value fails instead of wrapping in the
  // cast.
  if (Length < 0 || static_cast<std::size_t>(Length) > kMaxTlvValueBytes)
    return MakeErr(fmt::format("value length {} does not fit one byte", Length));
  // Requiring Length to equal Raw.size() keeps the length byte in agreement with the value bytes
  // written.
  if (static_cast<std::size_t>(Length) != Raw.size())
    return MakeErr(fmt::format("length {} differs from the {} value bytes", Length, Raw.size()));
  AppendElementBytes(Tag, Raw.data(), Raw.size(), out);
  return std::nullopt;
}

// Copies raw and hands the copy to the moving overload.
void DataElementList::AddRawElement(std::string_view tag, const Bytes& raw) { AddRawElement(tag, Bytes(raw)); }

void DataElementList::AddRawElement(std::string_view tag, Bytes&& raw) {
  DataElement& e = Elements.emplace_back();
  e.Tag = tag;
  // Length is taken before raw is moved into Raw.
  e.Length = static_cast<std::int32_t>(raw.size());
  e.Value.assign(raw.begin(), raw.end());
  e.Raw = std::move(raw);
}

void DataElementList::AddRawElement(std::string_view tag, std::string_view text) {
  DataElement& e = Elements.emplace_back();
  e.Tag = tag;
  e.Raw.assign(text.begin(), text.end());
  e.Length = static_cast<std::int32_t>(text.size());
  e.Value = text;
}

// Because a match leaves start on the matching element, a caller looking for the next match must
// pass start + 1. Calling again with the same start returns the same element.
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
  // A missing tag and a present tag with an empty value both give an empty string.
  return e ? e->Value : std::string();
}

Bytes DataElementList::GetTagValues() const {
  Bytes out;
  // The maximum size_t limit means every element that encodes is written.
  EncodeTlvRun(Elements, std::numeric_limits<std::size_t>::max(), out);
  return out;
}
