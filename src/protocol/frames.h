// ECR frames: the LRC, the request and reply encoders, the check of a received request,
// the reply decoder and the limits of a frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/tlv.h"

// The size field counts the version byte and the payload (class, command, TLV run) in 16
// unsigned bits, so a frame carries at most this many payload bytes, and a reply at most
// this many TLV bytes.
inline constexpr std::size_t kMaxFramePayloadBytes = 0xFFFF - 1;
inline constexpr std::size_t kMaxReplyTlvBytes = kMaxFramePayloadBytes - 2;
// A received frame shorter than this is refused.
inline constexpr std::size_t kMinFrameBytes = 23;

// XOR of all bytes; inData must not be empty.
std::uint8_t ECRGenerateLRC(const std::uint8_t* inData, std::size_t n);
inline std::uint8_t ECRGenerateLRC(const Bytes& inData) {
  return ECRGenerateLRC(inData.data(), inData.size());
}

// Outcome of checking one received frame: the version byte and the payload (class,
// command, TLV run, without the LRC) when ok; nothing else when refused.
struct EcrFrame {
  bool ok = false;
  std::uint8_t version = 0;
  Bytes payload;
};

// Checks the bytes of one read: length, start byte, size, version, bounds, LRC.
// Bytes after the LRC are ignored.
EcrFrame ECRCheckFrame(const std::uint8_t* data, std::size_t n);
inline EcrFrame ECRCheckFrame(const Bytes& received) {
  return ECRCheckFrame(received.data(), received.size());
}

// The frame of one payload (class, command and TLV run, or a level-2 payload): start
// byte 0x01, the size, the version byte, the payload and the LRC over everything after
// the start byte. The payload holds at most kMaxFramePayloadBytes.
Bytes EncodeEcrFrame(std::uint8_t version, const Bytes& payload);

// The length of the frame whose head has arrived: start byte, two size bytes and size + 1
// more (the bytes the size counts and the LRC). None while fewer than three bytes are there.
std::optional<std::size_t> EcrFrameLength(const Bytes& received);

// Takes a reply frame apart: start byte, size and LRC checked, the payload decoded into
// `reply` (version, class, command, elements). Bytes after the LRC are ignored. Replies
// carry version 0, which ECRCheckFrame refuses, so they are checked here. The error says
// in words what is wrong.
Err DecodeReplyFrame(const Bytes& received, DataElementList& reply);
