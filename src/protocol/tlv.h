// TLV data elements: the in-memory ECR message, the decoders and the encoders. The list's
// BCD builders are defined with the BCD amounts, GetECRRawBytes with the frames, and the
// renderings (GetTagName, DisplayValue, GetJSON, ShowTags) with the value rendering.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "protocol/bytes.h"

// The longest value one element carries: its length is a single byte.
inline constexpr std::size_t kMaxTlvValueBytes = 255;

// One TLV element. Length always equals Raw.size().
struct DataElement {
  std::string Tag;    // e.g. "DBA7"
  Bytes Raw;          // value bytes as on the wire
  std::int32_t Length = 0;
  std::string Value;  // Raw as text, or the digit text of a BCD amount

  // Wire bytes: tag, one length byte, value. Fails for a bad tag text or Length > 255.
  Err GetTlvHex(Bytes& out) const;
  // Dictionary name of the tag (defined with the tag dictionary).
  std::string GetTagName() const;
  // Readable rendering of the value selected by the tag's data type.
  std::string DisplayValue() const;
  // Parses Raw as a TLV run, appending the elements to datas.
  void GetOneLevelBlock(struct DataElementList& datas) const;
};

// One ECR message.
struct DataElementList {
  std::uint8_t EcrVersion = 0;
  std::uint8_t EcrClass = 0;
  std::uint8_t EcrCommand = 0;
  std::vector<DataElement> Elements;

  void AddRawElement(std::string_view tag, const Bytes& raw);
  void AddRawElement(std::string_view tag, Bytes&& raw);
  void AddRawElement(std::string_view tag, std::string_view text);
  Err AddBcdFromString(std::string_view tag, const std::string& strValue);
  void AddBcdElement(std::string_view tag, std::int64_t number);
  // First element with `tag` at or after `start`; on a match `start` is moved to it.
  const DataElement* FindElementByIndex(std::string_view tag, std::size_t& start) const;
  std::string GetValueFromStart(std::string_view tag) const;
  // TLV bytes of all elements that encode; the others are logged and left out.
  Bytes GetTagValues() const;
  // The complete reply frame of this list.
  Bytes GetECRRawBytes() const;
  // Fills `out` with JSON key -> rendering of every element (block rendering).
  void GetJSON(std::map<std::string, std::string>& out) const;
  // Writes the message tag by tag to the debug log.
  void ShowTags() const;
};

// Fails for a tag text that is not an even run of hexadecimal digits.
Err CheckTlvTag(std::string_view tag);

// Appends one element straight to a byte buffer, giving the bytes GetTlvHex gives for the
// element the list builders would make. On failure nothing is appended and the error is
// the one the list encoder would log ("TAG Convert Fail").
Err AppendTlv(std::string_view tag, std::string_view value, Bytes& out);

// Encodes elements in order onto `out`, at most `limit` bytes. Elements that cannot be
// encoded are logged and skipped; once one does not fit, it and all after it are left out.
void EncodeTlvRun(const std::vector<DataElement>& elements, std::size_t limit, Bytes& out);

// A read cursor over bytes.
struct ByteReader {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  ByteReader(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
  explicit ByteReader(const Bytes& b) : data(b.data()), size(b.size()) {}
  std::size_t Remaining() const { return size - pos; }
};

// Reads the length byte; none at end of input.
std::optional<int> readTagLen(ByteReader& tlvDataBuf);
// Decodes a TLV run into datas; stops silently at a malformed tail.
void TlvParse(ByteReader& tlvDataBuf, DataElementList& datas);
// Reads the class and command bytes at the head of a payload into datas: "TLV size Zero"
// for an empty payload, "EOF" (with the command set to 0) when the command byte is missing.
Err ReadEcrHeader(const Bytes& in, DataElementList& datas);
// Decodes a version-1 payload (class, command, TLV run).
Err KstEcrParse(const Bytes& in, DataElementList& datas);
