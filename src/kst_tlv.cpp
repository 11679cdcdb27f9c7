// TLV decoding: tags, length bytes, element runs and the plain (version 1) payload.
#include "kst_tlv.h"

#include "tag_dictionary.h"

std::optional<int> readTagLen(ByteReader& tlvDataBuf) {
  if (tlvDataBuf.Remaining() == 0) return std::nullopt;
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
    if (tlvDataBuf.Remaining() < valueLen) {
      tlvDataBuf.pos = tlvDataBuf.size;  // incomplete last element: dropped
      break;
    }
    const std::uint8_t* value = tlvDataBuf.data + tlvDataBuf.pos;
    tlvDataBuf.pos += valueLen;
    DataElement& e = datas.Elements.emplace_back();
    e.Tag = UpperHex(tag, tagLen);
    e.Raw.assign(value, value + valueLen);
    e.Length = static_cast<std::int32_t>(valueLen);
    e.Value.assign(value, value + valueLen);
  }
}

Err ReadEcrHeader(const Bytes& in, DataElementList& datas) {
  if (in.empty()) return MakeErr("TLV size Zero");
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
  ByteReader run(in.data() + 2, in.size() - 2);
  TlvParse(run, datas);
  return std::nullopt;
}
