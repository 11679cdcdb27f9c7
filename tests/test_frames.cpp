// ECR frames: LRC, the checks of a received frame with their log lines, request and reply framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "protocol/frames.h"
#include "protocol/tlv.h"

namespace {

// The version 1 "trade" request of 32 bytes: DBA7 VEM, CC00 trade, DB29 00000001.
const Bytes kTradeRequest = {0x01, 0x00, 0x1C, 0x01, 0x01, 0x01, 0xDB, 0xA7, 0x03, 0x56, 0x45,
                             0x4D, 0xCC, 0x00, 0x05, 0x74, 0x72, 0x61, 0x64, 0x65, 0xDB, 0x29,
                             0x08, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31, 0x68};

// Pairs the checked frame with whatever ECRCheckFrame wrote to stderr, so tests can assert on
// both.
struct CheckResult {
  EcrFrame frame;
  std::string log;
};

CheckResult Check(const Bytes& received) {
  CheckResult r;
  r.log = CapturedStderr([&] { r.frame = ECRCheckFrame(received); });
  return r;
}

// Copies b and overwrites one byte. at must lie inside b, because operator[] does not check it.
Bytes WithByte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(EcrFrames, BuildsTheReplyFramesByteForByte) {
  DataElementList reply;
  // An empty reply is the start byte 01, size 00 03, then zero version, class and command. The
  // size counts those three bytes, and the LRC is the XOR of the bytes after the start byte: 00 ^
  // 03 = 03.
  EXPECT_EQ(reply.GetECRRawBytes(), (Bytes{0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03}));

  reply.AddRawElement("DB27", "000");
  reply.AddRawElement("D603", "OK");
  // Each element adds its two tag bytes, a length byte and the value, so the size is 3 + 6 + 5 =
  // 0x0E.
  EXPECT_EQ(reply.GetECRRawBytes(), (Bytes{0x01, 0x00, 0x0E, 0x00, 0x00, 0x00, 0xDB, 0x27, 0x03, 0x30, 0x30,
                                           0x30, 0xD6, 0x03, 0x02, 0x4F, 0x4B, 0x12}));

  DataElementList request;
  // A request sets version, class and command to 1, and the trade request bytes carry these right
  // after the size.
  request.EcrVersion = 1;
  request.EcrClass = 1;
  request.EcrCommand = 1;
  request.AddRawElement("DBA7", "VEM");
  request.AddRawElement("CC00", "trade");
  request.AddRawElement("DB29", "00000001");
  EXPECT_EQ(request.GetECRRawBytes(), kTradeRequest);
}

TEST(EcrFrames, EncodesRequestFramesByteForByte) {
  // EncodeEcrFrame takes the bytes after the version and adds start byte, size, version and LRC.
  // Taking those parts off the trade request and encoding again must give the same bytes.
  EXPECT_EQ(EncodeEcrFrame(1, Bytes(kTradeRequest.begin() + 4, kTradeRequest.end() - 1)), kTradeRequest);
  // With an empty payload the size 1 counts only the version byte, and the LRC is 00 ^ 01 ^ 02 =
  // 03.
  EXPECT_EQ(EncodeEcrFrame(2, {}), (Bytes{0x01, 0x00, 0x01, 0x02, 0x03}));
  EXPECT_EQ(EncodeEcrFrame(1, {0x01}), (Bytes{0x01, 0x00, 0x02, 0x01, 0x01, 0x02}));
  // The largest payload the size field counts.
  const Bytes largest = EncodeEcrFrame(2, Bytes(kMaxFramePayloadBytes, 0x00));
  ASSERT_EQ(largest.size(), kMaxFramePayloadBytes + 5);
  EXPECT_EQ(largest[1], 0xFF);
  EXPECT_EQ(largest[2], 0xFF);
  EXPECT_EQ(largest.back(), 0xFF ^ 0xFF ^ 0x02);
}

TEST(EcrFrames, FrameLengthFromTheHeader) {
  // Fewer than three bytes give no length. Otherwise the length is the size field plus 4 for start
  // byte, two size bytes and LRC, e.g. 3 + 4 = 7.
  EXPECT_EQ(EcrFrameLength({}), std::nullopt);
  EXPECT_EQ(EcrFrameLength({0x01, 0x00}), std::nullopt);
  EXPECT_EQ(EcrFrameLength({0x01, 0x00, 0x03}), 7u);
  EXPECT_EQ(EcrFrameLength(kTradeRequest), kTradeRequest.size());
  EXPECT_EQ(EcrFrameLength({0x01, 0xFF, 0xFF}), 0xFFFFu + 4);
}

TEST(EcrFrames, DecodesReplyFramesAndSaysWhatIsWrong) {
  // DB27 "000", D603 "OK": the reply the bridge sends for a marked sale.
  const Bytes okReply = {0x01, 0x00, 0x0E, 0x00, 0x00, 0x00, 0xDB, 0x27, 0x03, 0x30,
                         0x30, 0x30, 0xD6, 0x03, 0x02, 0x4F, 0x4B, 0x12};
  Bytes withTail = okReply;
  withTail.insert(withTail.end(), {0xAA, 0xBB});
  // Bytes after the LRC are ignored, and a reply leaves version, class and command at zero.
  for (const Bytes& received : {okReply, withTail}) {
    DataElementList reply;
    ASSERT_EQ(ErrText(DecodeReplyFrame(received, reply)), "");
    EXPECT_EQ(reply.EcrVersion, 0);
    EXPECT_EQ(reply.EcrClass, 0);
    EXPECT_EQ(reply.EcrCommand, 0);
    ASSERT_EQ(reply.Elements.size(), 2u);
    EXPECT_EQ(reply.GetValueFromStart("DB27"), "000");
    EXPECT_EQ(reply.GetValueFromStart("D603"), "OK");
  }

  struct Case {
    const char* name;
    Bytes received;
    std::string error;
  };
  // Each case breaks one check and expects the error of the first check that fails. The LRC error
  // lists the received value first, then the computed one. A size of 1 covers only the version
  // byte, so the payload decoder gets nothing; a size of 2 adds one byte, and the decoder runs out
  // of input.
  const std::vector<Case> cases = {
      {"four bytes", {0x01, 0x00, 0x03, 0x00}, "a reply of 4 bytes is too short for a frame"},
      {"start byte 02", WithByte(okReply, 0, 0x02), "the answer does not start with 0x01"},
      {"size 0", WithByte(WithByte(okReply, 1, 0x00), 2, 0x00), "the size field 0 does not fit the reply"},
      {"one byte missing", Bytes(okReply.begin(), okReply.end() - 1), "the size field 14 does not fit the reply"},
      {"LRC changed", WithByte(okReply, 17, 0x13), "LRC mismatch: received 13, computed 12"},
      {"payload byte changed", WithByte(okReply, 9, 0x31), "LRC mismatch: received 12, computed 13"},
      {"empty payload", {0x01, 0x00, 0x01, 0x00, 0x01}, "cannot decode the reply payload: TLV size Zero"},
      {"class only", {0x01, 0x00, 0x02, 0x00, 0x05, 0x07}, "cannot decode the reply payload: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataElementList reply;
    EXPECT_EQ(ErrText(DecodeReplyFrame(c.received, reply)), c.error);
  }
}

TEST(EcrFrames, AcceptsTheTradeRequestAndIgnoresTrailingBytes) {
  Bytes withTail = kTradeRequest;
  withTail.insert(withTail.end(), {0x01, 0x02, 0x03});
  // The trade request is accepted both alone and with three trailing bytes. The payload is
  // everything between the version byte and the LRC.
  for (const Bytes& received : {kTradeRequest, withTail}) {
    const CheckResult r = Check(received);
    ASSERT_TRUE(r.frame.ok) << r.log;
    EXPECT_EQ(r.frame.version, 1);
    EXPECT_EQ(r.frame.payload, Bytes(kTradeRequest.begin() + 4, kTradeRequest.end() - 1));
    // The size 0x1C is logged in decimal as 28.
    EXPECT_TRUE(Contains(r.log, "ECR PAcket size 28\n")) << r.log;

    DataElementList list;
    // The payload begins with class and command, then the tag elements; KstEcrParse returns no
    // error here.
    ASSERT_FALSE(KstEcrParse(r.frame.payload, list));
    EXPECT_EQ(list.EcrClass, 1);
    EXPECT_EQ(list.EcrCommand, 1);
    EXPECT_EQ(list.GetValueFromStart("DBA7"), "VEM");
    EXPECT_EQ(list.GetValueFromStart("CC00"), "trade");
    EXPECT_EQ(list.GetValueFromStart("DB29"), "00000001");
  }
}

TEST(EcrFrames, SizeOneFramePassesWithAnEmptyPayloadThatTheDecoderRefuses) {
  Bytes received = {0x01, 0x00, 0x01, 0x01, 0x00};  // LRC = 00 ^ 01 ^ 01
  // Filler bytes after the frame bring the read to 23 bytes. The 22-byte case below is refused,
  // while this frame, ending at byte 5, passes.
  received.resize(23, 0xEE);
  const CheckResult r = Check(received);
  ASSERT_TRUE(r.frame.ok) << r.log;
  EXPECT_EQ(r.frame.version, 1);
  EXPECT_TRUE(r.frame.payload.empty());
  DataElementList list;
  EXPECT_EQ(ErrText(KstEcrParse(r.frame.payload, list)), "TLV size Zero");
}

struct RejectCase {
  const char* name;
  Bytes received;
  std::string line;  // the debug line expected; empty: none of the check lines
  bool sizeLine;     // whether the size line is written before the rejection
};

TEST(EcrFrames, RejectsEachCheckWithItsLine) {
  // 22 bytes are refused before any check writes a line.
  Bytes shortFrame = EncodeEcrFrame(1, Bytes(17, 0x41));  // 22 bytes, otherwise well formed
  ASSERT_EQ(shortFrame.size(), 22u);
  // Size bytes 03 FD give 1021, so the frame would need 1025 bytes, one more than was read.
  Bytes bigSize(1024, 0x00);  // size 1021 in a full read of 1024 bytes
  bigSize[0] = 0x01;
  bigSize[1] = 0x03;
  bigSize[2] = 0xFD;
  bigSize[3] = 0x01;
  // The start byte is checked before the size line is logged, and the version after it. Size
  // problems write no check line of their own. LRC lines show received then computed, in hex
  // without padding.
  const std::vector<RejectCase> cases = {
      {"22 bytes", shortFrame, "", false},
      {"start byte 02", WithByte(kTradeRequest, 0, 0x02), "Debug soh_byte 0x01 ees oor baina 02\n", false},
      {"version 0", EncodeEcrFrame(0, Bytes(20, 0x41)), "Debug ecr_version 0x01 or 0x02 ees oor baina 0\n", true},
      {"version 3", EncodeEcrFrame(3, Bytes(20, 0x41)), "Debug ecr_version 0x01 or 0x02 ees oor baina 3\n", true},
      {"version FF", EncodeEcrFrame(0xFF, Bytes(20, 0x41)), "Debug ecr_version 0x01 or 0x02 ees oor baina FF\n", true},
      {"size -1", WithByte(WithByte(kTradeRequest, 1, 0xFF), 2, 0xFF), "", true},
      {"size 0", WithByte(WithByte(kTradeRequest, 1, 0x00), 2, 0x00), "", true},
      {"size 1021", bigSize, "", true},
      {"frame ends one byte beyond the read", WithByte(kTradeRequest, 2, 0x1D), "", true},
      {"payload byte changed", WithByte(kTradeRequest, 10, 0x57), "Debug ECR LRC CHECK FAIL 68 != 7A\n", true},
      {"LRC changed", WithByte(kTradeRequest, 31, 0x08), "Debug ECR LRC CHECK FAIL 8 != 68\n", true},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckResult r = Check(c.received);
    EXPECT_FALSE(r.frame.ok);
    EXPECT_TRUE(r.frame.payload.empty());
    EXPECT_EQ(Contains(r.log, "ECR PAcket size "), c.sizeLine) << r.log;
    if (c.line.empty()) {
      for (const char* line : {"soh_byte", "ecr_version", "LRC CHECK"}) EXPECT_FALSE(Contains(r.log, line)) << r.log;
    } else {
      EXPECT_TRUE(Contains(r.log, c.line)) << r.log;
    }
  }
  // The size field FF FF is logged as -1, so it is read as a signed 16-bit number before it is
  // refused.
  EXPECT_TRUE(Contains(Check(WithByte(WithByte(kTradeRequest, 1, 0xFF), 2, 0xFF)).log, "ECR PAcket size -1\n"));
}

TEST(EcrFrames, OversizedReplyDropsTrailingElementsAndKeepsTheSizeField) {
  // 254 elements of 258 bytes fill the 65532 TLV bytes the size field allows exactly.
  DataElementList full;
  for (int i = 0; i < 254; ++i) full.AddRawElement("DB99", Bytes(255, static_cast<std::uint8_t>(i)));
  testing::internal::CaptureStderr();
  // A reply that fits writes nothing to stderr.
  const Bytes fullFrame = full.GetECRRawBytes();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(fullFrame.size(), 65532u + 7);
  EXPECT_EQ(fullFrame[1], 0xFF);
  EXPECT_EQ(fullFrame[2], 0xFF);
  // The LRC covers every byte after the start byte up to the LRC itself.
  EXPECT_EQ(fullFrame.back(), ECRGenerateLRC(fullFrame.data() + 1, fullFrame.size() - 2));

  DataElementList over = full;
  over.AddRawElement("DB27", "000");
  over.AddRawElement("D603", "OK");
  testing::internal::CaptureStderr();
  // The two extra elements would overflow the size field, so both are left out and the frame
  // equals the full one. The log counts the dropped elements and names the first one.
  const Bytes overFrame = over.GetECRRawBytes();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(overFrame, fullFrame);
  EXPECT_TRUE(Contains(log, "ERROR ECR reply too long: 2 of 256 elements left out from tag DB27 on")) << log;
  // GetTagValues itself has no frame to fit and keeps everything.
  EXPECT_EQ(over.GetTagValues().size(), 65532u + 6 + 5);
}

}  // namespace
