// ECR frames: the LRC, the request and reply encoders, the check of a received request
// and the reply decoder.
#include "protocol/frames.h"

#include <fmt/format.h>

#include <algorithm>

#include "log_utils.h"

namespace {

// Fills in the size field of a frame whose bytes after the size are all in place and
// appends the LRC.
void SealFrame(Bytes& frame) {
  // The size counts everything after the start byte and the two size bytes, taken before the LRC
  // is appended. For example, a 6-byte header plus 10 TLV bytes gives 16 bytes and a size of 13,
  // stored big-endian as 0x00 0x0D.
  const std::size_t size = frame.size() - 3;
  frame[1] = static_cast<std::uint8_t>(size >> 8);
  frame[2] = static_cast<std::uint8_t>(size & 0xFF);
  // The LRC is the XOR of the size bytes, the version and the payload; the start byte stays
  // outside it.
  frame.push_back(ECRGenerateLRC(frame.data() + 1, frame.size() - 1));
}

}  // namespace

Bytes DataElementList::GetECRRawBytes() const {
  // Header (start byte, size, version, class, command), the TLV run, the LRC.
  Bytes frame = {0x01, 0x00, 0x00, EcrVersion, EcrClass, EcrCommand};
  // Capping the TLV run at kMaxReplyTlvBytes keeps the size (three header bytes plus the run)
  // within the 16 bits of the size field.
  EncodeTlvRun(Elements, kMaxReplyTlvBytes, frame);
  SealFrame(frame);
  return frame;
}

std::uint8_t ECRGenerateLRC(const std::uint8_t* inData, std::size_t n) {
  std::uint8_t lrc = 0;
  // Example: bytes 0x00, 0x05, 0x01 give 0x04.
  for (std::size_t i = 0; i < n; ++i) lrc ^= inData[i];
  return lrc;
}

Bytes EncodeEcrFrame(std::uint8_t version, const Bytes& payload) {
  Bytes frame;
  // Reserving one byte more than the resize lets SealFrame append the LRC without reallocating;
  // the size bytes stay zero until SealFrame fills them.
  frame.reserve(payload.size() + 5);  // with the LRC
  frame.resize(payload.size() + 4);
  frame[0] = 0x01;
  frame[3] = version;
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  SealFrame(frame);
  return frame;
}

std::optional<std::size_t> EcrFrameLength(const Bytes& received) {
  if (received.size() < 3) return std::nullopt;
  // The big-endian size plus the start byte, the two size bytes and the LRC: a size field of
  // 0x0005 gives a 9-byte frame.
  return ((std::size_t{received[1]} << 8) | received[2]) + 4;
}

Err DecodeReplyFrame(const Bytes& received, DataElementList& reply) {
  // Reset first so that no version or elements of an earlier reply survive a failure below.
  reply = DataElementList{};
  if (received.size() < 5)
    return MakeErr(fmt::format("a reply of {} bytes is too short for a frame", received.size()));
  if (received[0] != 0x01) return MakeErr("the answer does not start with 0x01");
  // At least five bytes are present here, so the optional always holds a value.
  const std::size_t size = *EcrFrameLength(received) - 4;
  // The upper bound keeps the LRC at index 3 + size inside the received bytes.
  if (size < 1 || size + 4 > received.size())
    return MakeErr(fmt::format("the size field {} does not fit the reply", size));
  const std::uint8_t lrc = ECRGenerateLRC(received.data() + 1, size + 2);
  if (lrc != received[3 + size])
    return MakeErr(fmt::format("LRC mismatch: received {:02X}, computed {:02X}", received[3 + size], lrc));
  reply.EcrVersion = received[3];
  // The payload runs from after the version byte up to the LRC, which is size - 1 bytes.
  const Bytes payload(received.begin() + 4, received.begin() + 3 + static_cast<std::ptrdiff_t>(size));
  if (Err e = KstEcrParse(payload, reply)) return MakeErr("cannot decode the reply payload: " + e->text);
  return std::nullopt;
}

EcrFrame ECRCheckFrame(const std::uint8_t* data, std::size_t n) {
  EcrFrame frame;
  // The minimum-length check comes first so the header bytes read below exist.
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
  // The bound keeps the LRC at index 3 + size inside the n bytes read.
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
