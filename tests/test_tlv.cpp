// TLV elements: decoding stops, encoding limits, round trips, BCD amounts and lookups.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "protocol/tlv.h"

namespace {

using TagValue = std::pair<std::string, std::string>;

// Checks the invariants every parsed element keeps: Length equals the raw byte count and Value is
// the raw bytes as text. Returns (tag, value) pairs so a whole list compares in one step.
std::vector<TagValue> TagsAndValues(const DataElementList& list) {
  std::vector<TagValue> out;
  for (const DataElement& e : list.Elements) {
    EXPECT_EQ(e.Length, static_cast<std::int32_t>(e.Raw.size())) << e.Tag;
    EXPECT_EQ(e.Value, ToText(e.Raw)) << e.Tag;
    out.emplace_back(e.Tag, e.Value);
  }
  return out;
}

// error holds the expected ErrText, empty on success; cls and cmd are what the list holds
// afterwards, even when parsing failed.
struct ParseCase {
  const char* name;
  Bytes payload;
  std::string error;  // empty: success
  std::uint8_t cls;
  std::uint8_t cmd;
  std::vector<TagValue> elements;
};

TEST(KstEcrParse, DecodesHeaderAndStopsAtMalformedTails) {
  // A payload is a class byte, a command byte, then a run of elements: two tag bytes, one length
  // byte and that many value bytes. For example, 01 02 DB 27 03 30 30 30 gives class 1, command 2
  // and DB27 = 000. Only an empty payload or a missing command byte is an error. A tail too short
  // for a tag, a length or the declared value ends the run quietly and keeps the earlier elements;
  // for example, length 09 with six bytes left ends the run.
  const std::vector<ParseCase> cases = {
      {"empty payload", {}, "TLV size Zero", 0, 0, {}},
      {"class only", {0x07}, "EOF", 7, 0, {}},
      {"class and command only", {0x01, 0x02}, "", 1, 2, {}},
      {"one element", {0x01, 0x02, 0xDB, 0x27, 0x03, '0', '0', '0'}, "", 1, 2, {{"DB27", "000"}}},
      {"stray trailing byte", {0x01, 0x01, 0xDB, 0x27, 0x01, 'A', 0xD6}, "", 1, 1, {{"DB27", "A"}}},
      {"tag without length byte", {0x01, 0x01, 0xDB, 0x27, 0x01, 'A', 0xD6, 0x03}, "", 1, 1, {{"DB27", "A"}}},
      {"three zero bytes", {0x01, 0x01, 0x00, 0x00, 0x00}, "", 1, 1, {{"0000", ""}}},
      {"two zero bytes", {0x01, 0x01, 0x00, 0x00}, "", 1, 1, {}},
      {"value shorter than its length",
       {0x01, 0x01, 0xDB, 0x27, 0x01, 'A', 0xD6, 0x03, 0x09, 'O', 'K', 0xCC, 0x00, 0x01, 'x'},
       "",
       1,
       1,
       {{"DB27", "A"}}},
      {"same tag twice, lower-case hex never produced",
       {0x05, 0x06, 0xab, 0xcd, 0x01, '1', 0xab, 0xcd, 0x00},
       "",
       5,
       6,
       {{"ABCD", "1"}, {"ABCD", ""}}},
  };
  // Each case starts from a fresh list, so header fields and elements come from that payload
  // alone.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataElementList list;
    const Err err = KstEcrParse(c.payload, list);
    EXPECT_EQ(ErrText(err), c.error);
    EXPECT_EQ(list.EcrClass, c.cls);
    EXPECT_EQ(list.EcrCommand, c.cmd);
    // EcrVersion stays 0 because the version is not part of this payload.
    EXPECT_EQ(list.EcrVersion, 0);
    EXPECT_EQ(TagsAndValues(list), c.elements);
  }
}

// TlvParse appends after the elements already in the list and keeps binary values byte for byte,
// NUL and 0xFF included.
TEST(TlvParse, AppendsToTheListAndKeepsBinaryValues) {
  DataElementList list;
  list.AddRawElement("DBA7", "VEM");
  const Bytes run = {0xCC, 0x00, 0x03, 0x00, 0xFF, 0x0A};
  ByteReader reader(run);
  TlvParse(reader, list);
  ASSERT_EQ(list.Elements.size(), 2u);
  EXPECT_EQ(list.Elements[1].Raw, (Bytes{0x00, 0xFF, 0x0A}));
  EXPECT_EQ(list.Elements[1].Value, std::string("\0\xFF\n", 3));
  // The whole run is consumed from the reader.
  EXPECT_EQ(reader.Remaining(), 0u);
}

TEST(TlvEncoding, DecodedElementsEncodeBackToTheirBytes) {
  // The run holds DBA7 VEM, an empty 0000 element, CC1B at the largest length one byte allows
  // (0xFF, with values 00..FE) and D603 OK. Encoding must reproduce every byte of it.
  Bytes run = {0xDB, 0xA7, 0x03, 'V', 'E', 'M', 0x00, 0x00, 0x00, 0xCC, 0x1B, 0xFF};
  for (int i = 0; i < 255; ++i) run.push_back(static_cast<std::uint8_t>(i));
  run.insert(run.end(), {0xD6, 0x03, 0x02, 'O', 'K'});
  Bytes payload = {0x01, 0x01};
  payload.insert(payload.end(), run.begin(), run.end());

  DataElementList list;
  // An Err converts to false on success.
  ASSERT_FALSE(KstEcrParse(payload, list));
  ASSERT_EQ(list.Elements.size(), 4u);
  EXPECT_EQ(list.GetTagValues(), run);
  for (const DataElement& e : list.Elements) {
    Bytes one;
    ASSERT_FALSE(e.GetTlvHex(one));
    // Each element encodes as two tag bytes and one length byte followed by its value.
    EXPECT_EQ(one.size(), 3 + e.Raw.size());
  }
}

TEST(TlvEncoding, LeavesOutElementsThatCannotBeEncoded) {
  DataElementList list;
  list.AddRawElement("DB27", "000");
  list.AddRawElement("DB99", Bytes(255, 0x11));
  list.AddRawElement("DBDE", Bytes(256, 0x22));
  list.AddRawElement("DB2", "odd");
  list.AddRawElement("ZZ27", "nonhex");
  list.AddRawElement("D603", "OK");

  Bytes one;
  // 255 value bytes is the most one length byte can describe: 3 + 255 = 258.
  EXPECT_FALSE(list.Elements[1].GetTlvHex(one));
  EXPECT_EQ(one.size(), 258u);
  // A 256-byte value, an odd-length tag and a non-hex tag each fail to encode, and the output
  // stays empty.
  for (std::size_t i : {2u, 3u, 4u}) {
    Bytes failed;
    EXPECT_TRUE(list.Elements[i].GetTlvHex(failed)) << list.Elements[i].Tag;
    EXPECT_TRUE(failed.empty());
  }

  testing::internal::CaptureStderr();
  // GetTagValues drops every element that fails to encode, logs each one with its tag, and keeps
  // the rest in their order.
  const Bytes tlv = list.GetTagValues();
  const std::string log = testing::internal::GetCapturedStderr();

  // 6 + 258 + 5 = 269 bytes: only DB27, DB99 and D603 remain.
  Bytes expected = {0xDB, 0x27, 0x03, '0', '0', '0', 0xDB, 0x99, 0xFF};
  expected.insert(expected.end(), 255, 0x11);
  expected.insert(expected.end(), {0xD6, 0x03, 0x02, 'O', 'K'});
  EXPECT_EQ(tlv, expected);
  for (const char* tag : {"DBDE", "DB2", "ZZ27"})
    EXPECT_NE(log.find(std::string("ERROR TAG Convert Fail ") + tag + " : "), std::string::npos) << log;
}

// text is the input for AddBcdFromString. hundredths is the amount it stands for, or the input for
// AddBcdElement. value and raw are the packed digits as text and as bytes.
struct BcdCase {
  std::string text;
  std::int64_t hundredths;
  std::string value;
  Bytes raw;
};

TEST(BcdAmounts, TextAndNumberGiveThePackedDigits) {
  // The text becomes hundredths, packed as at least twelve decimal digits with D replacing the
  // first digit for a minus. For example, -1.5 is -150, which gives D00000000150. Signs, a missing
  // leading or trailing digit, and exponents are accepted. -0.009 truncates to 0 and carries no D.
  const std::vector<BcdCase> fromText = {
      {"123.45", 12345, "000000012345", {0x00, 0x00, 0x00, 0x01, 0x23, 0x45}},
      {"-1.5", -150, "D00000000150", {0xD0, 0x00, 0x00, 0x00, 0x01, 0x50}},
      {"0", 0, "000000000000", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // Amounts whose binary floating-point value lies just below the written one keep
      // their exact hundredths; digits beyond the hundredths are cut off toward zero.
      {"1.15", 115, "000000000115", {0x00, 0x00, 0x00, 0x00, 0x01, 0x15}},
      {"293.90", 29390, "000000029390", {0x00, 0x00, 0x00, 0x02, 0x93, 0x90}},
      {"2137.7000", 213770, "000000213770", {0x00, 0x00, 0x00, 0x21, 0x37, 0x70}},
      {"0.29", 29, "000000000029", {0x00, 0x00, 0x00, 0x00, 0x00, 0x29}},
      {"1.159", 115, "000000000115", {0x00, 0x00, 0x00, 0x00, 0x01, 0x15}},
      {"-1.159", -115, "D00000000115", {0xD0, 0x00, 0x00, 0x00, 0x01, 0x15}},
      {"92233720368547758.07", 9223372036854775807, "09223372036854775807",
       {0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x07}},
      {"+2", 200, "000000000200", {0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
      {".5", 50, "000000000050", {0x00, 0x00, 0x00, 0x00, 0x00, 0x50}},
      {"7.", 700, "000000000700", {0x00, 0x00, 0x00, 0x00, 0x07, 0x00}},
      {"1.5E2", 15000, "000000015000", {0x00, 0x00, 0x00, 0x01, 0x50, 0x00}},
      {"-0.009", 0, "000000000000", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"1e-400", 0, "000000000000", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const BcdCase& c : fromText) {
    SCOPED_TRACE(c.text);
    DataElementList list;
    EXPECT_FALSE(list.AddBcdFromString("CC13", c.text));
    ASSERT_EQ(list.Elements.size(), 1u);
    EXPECT_EQ(list.Elements[0].Tag, "CC13");
    // Value is Raw as upper-case hex digits, so it has two characters per byte.
    EXPECT_EQ(list.Elements[0].Value, c.value);
    EXPECT_EQ(list.Elements[0].Raw, c.raw);
    EXPECT_EQ(list.Elements[0].Length, static_cast<std::int32_t>(c.raw.size()));
  }

  // A longer number grows the digit string to an even length. 1000000000000 has 13 digits and is
  // padded to 14. -100000000000 needs D plus 12 digits, which gives 13 characters padded to
  // 0D100000000000. 999999999999 still fits six bytes. The int64 extremes take 20 digits.
  const std::vector<BcdCase> fromNumber = {
      {"", 1000000000000, "01000000000000", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"", -100000000000, "0D100000000000", {0x0D, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"", 999999999999, "999999999999", {0x99, 0x99, 0x99, 0x99, 0x99, 0x99}},
      {"", -99999999999, "D99999999999", {0xD9, 0x99, 0x99, 0x99, 0x99, 0x99}},
      {"",
       std::numeric_limits<std::int64_t>::max(),
       "09223372036854775807",
       {0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x07}},
      {"",
       std::numeric_limits<std::int64_t>::min() + 1,
       "D9223372036854775807",
       {0xD9, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x07}},
  };
  for (const BcdCase& c : fromNumber) {
    SCOPED_TRACE(c.hundredths);
    DataElementList list;
    list.AddBcdElement("CC17", c.hundredths);
    ASSERT_EQ(list.Elements.size(), 1u);
    EXPECT_EQ(list.Elements[0].Value, c.value);
    EXPECT_EQ(list.Elements[0].Raw, c.raw);
  }
}

TEST(BcdAmounts, TextsWithoutAFiniteInRangeAmountAddNothing) {
  const std::vector<std::string> texts = {
      "abc",  "",      "-",     "+",   ".",     "1e",   "1e+",   " 1",   "1 ",  "1,5",
      "inf",  "-inf",  "nan",   "NaN", "infinity", "0x10", "0x1p3", "1e400", "-1e400", "1_0",
      // hundredths beyond the signed 64-bit range, and exactly its most negative value
      "1e17", "92233720368547758.08", "-92233720368547758.08", "-1e300",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE("\"" + text + "\"");
    DataElementList list;
    testing::internal::CaptureStderr();
    const Err err = list.AddBcdFromString("CC13", text);
    const std::string log = testing::internal::GetCapturedStderr();
    // Each refused text returns an error with a message, adds no element, and logs that message
    // after the tag.
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->text.empty());
    EXPECT_TRUE(list.Elements.empty());
    // The text list covers whitespace, a comma, infinities, NaN, hex forms, overflow, and amounts
    // whose hundredths leave the signed 64-bit range. For example, 1e17 is 1e19 hundredths, above
    // about 9.22e18.
    EXPECT_NE(log.find("ERROR Tag CC13: Conv error " + err->text + " \n"), std::string::npos) << log;
  }
}

TEST(BcdAmounts, MostNegativeNumberAddsNothing) {
  DataElementList list;
  testing::internal::CaptureStderr();
  // The most negative int64 is refused like its text form above: nothing is added and a conversion
  // error is logged.
  list.AddBcdElement("CC17", std::numeric_limits<std::int64_t>::min());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(list.Elements.empty());
  EXPECT_NE(log.find("ERROR Tag CC17: Conv error "), std::string::npos) << log;
}

TEST(ElementLookup, FindsFromAPositionAndReadsTheFirstValue) {
  DataElementList list;
  list.AddRawElement("DB27", "first");
  list.AddRawElement("D603", "");
  list.AddRawElement("DB27", "second");

  std::size_t start = 0;
  // Searches from start, returns the first matching element at or after it, and moves start to
  // that element's index.
  const DataElement* e = list.FindElementByIndex("DB27", start);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Value, "first");
  // The first DB27 is at index 0, so start keeps its value.
  EXPECT_EQ(start, 0u);

  start += 1;
  e = list.FindElementByIndex("DB27", start);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Value, "second");
  // Searching from 1 skips the first DB27 and finds the second at index 2.
  EXPECT_EQ(start, 2u);

  start = 3;
  // From 3, one past the last element, nothing is found and start keeps its value, as on every
  // miss.
  EXPECT_EQ(list.FindElementByIndex("DB27", start), nullptr);
  EXPECT_EQ(start, 3u);
  start = 1;
  // The search is case-sensitive, so db27 never matches DB27.
  EXPECT_EQ(list.FindElementByIndex("db27", start), nullptr);
  EXPECT_EQ(start, 1u);

  // GetValueFromStart gives the first match's value and an empty string for a missing tag, so an
  // absent tag and an empty value look the same.
  EXPECT_EQ(list.GetValueFromStart("DB27"), "first");
  EXPECT_EQ(list.GetValueFromStart("D603"), "");
  EXPECT_EQ(list.GetValueFromStart("CC00"), "");
  EXPECT_EQ(list.GetValueFromStart("DB2"), "");
}

}  // namespace
