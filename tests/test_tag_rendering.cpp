// Tag dictionary and value rendering: rows, lookups, the renderings, blocks and ShowTags.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "protocol/tag_dictionary.h"
#include "protocol/tlv.h"
#include "protocol/value_rendering.h"

namespace {

// Goes through AddRawElement so Tag, Length, Value and Raw are filled exactly as for any added
// element, then returns a copy of the only element, since the local list ends with the function.
DataElement Element(const std::string& tag, const Bytes& raw) {
  DataElementList list;
  list.AddRawElement(tag, raw);
  return list.Elements[0];
}

// Carries the inner list as one element whose raw bytes are the inner list's encoded TLV run, the
// form a BLOCK tag such as CC1B holds on the wire.
DataElement Block(const std::string& tag, const DataElementList& inner) { return Element(tag, inner.GetTagValues()); }

// Each row needs a unique tag of exactly four upper-case hex digits and non-empty name, JSON key,
// length and data type; since lookup is exact, a lower-case or three-digit tag could never be
// found.
TEST(TagDictionary, HoldsEveryTagOnceWithTheGroupCounts) {
  ASSERT_EQ(glEmvTagNames.size(), 241u);
  std::set<std::string_view> tags;
  std::map<std::string_view, int> perType;
  const std::regex fourHexDigits("[0-9A-F]{4}");
  for (const TagDef& def : glEmvTagNames) {
    EXPECT_TRUE(tags.insert(def.Tag).second) << "duplicate " << def.Tag;
    EXPECT_TRUE(std::regex_match(std::string(def.Tag), fourHexDigits)) << def.Tag;
    EXPECT_FALSE(def.Name.empty()) << def.Tag;
    EXPECT_FALSE(def.JSONKey.empty()) << def.Tag;
    EXPECT_FALSE(def.Len.empty()) << def.Tag;
    // Lookup must hand back the table row itself: the address comparison fails for a copy, and it
    // also fails for a duplicated tag whose lookup lands on the other row.
    EXPECT_EQ(&getTagDef(def.Tag), &def);
    ++perType[def.DataType];
  }
  // The twelve counts add up to 144+34+21+16+10+7+2+2+2+1+1+1 = 241, the size asserted above, so
  // every row has one of these types and adding a row or a type breaks both checks together.
  const std::map<std::string_view, int> expected = {
      {"ASCII", 144}, {"NBCD", 34}, {"BCD", 21},           {"HEX", 16},   {"BLOCK", 10}, {"UNICODE", 7},
      {"TLV", 2},     {"NBCD4", 2}, {"YYYYMMDDhhmmss", 2}, {"HHMMSS", 1}, {"MMDD", 1},   {"YYMM", 1},
  };
  EXPECT_EQ(perType, expected);
}

// Fields the bridge and its clients rely on: Len is a byte count or n, and DataType picks the
// rendering. Rows may share a JSON key (DB0D and D680 both use date), which matters when a block
// renders to JSON.
TEST(TagDictionary, RowsTheBridgeUsesAreExact) {
  const std::vector<TagDef> rows = {
      {"DBA7", "operation", "operation", "n", "ASCII"},
      {"DB29", "terminal_id", "terminal_id", "8", "ASCII"},
      {"DBA6", "reader_id", "reader_id", "n", "ASCII"},
      {"D602", "Terminal Model", "model", "n", "ASCII"},
      {"D700", "term_app_name", "term_app_name", "n", "ASCII"},
      {"D701", "version", "version", "n", "ASCII"},
      {"CC00", "cmd", "cmd", "n", "ASCII"},
      {"DB27", "response_code", "response_code", "n", "ASCII"},
      {"D603", "Response Msg", "response_msg", "n", "ASCII"},
      {"CC10", "Flow", "flowNo", "n", "ASCII"},
      {"CC11", "bussDate", "bussDate", "n", "ASCII"},
      {"CC13", "money", "money", "n", "NBCD"},
      {"CC14", "oilCode", "oilCode", "n", "ASCII"},
      {"CC15", "oilName", "oilName", "n", "ASCII"},
      {"CC16", "qty", "qty", "n", "NBCD4"},
      {"CC17", "price", "price", "n", "NBCD"},
      {"CC1A", "flagUploaded", "flagUploaded", "n", "ASCII"},
      {"CC1B", "Trade BLOCK", "TRADE BLOCK", "n", "BLOCK"},
      {"CC1C", "Trade BLOCK Count", "trade_count", "n", "ASCII"},
      {"DB99", "iso_99", "iso_99", "n", "HEX"},
      {"DB0B", "trace_no", "trace_no", "3", "BCD"},
      {"DB0C", "time", "time", "3", "HHMMSS"},
      {"DB0D", "date", "date", "2", "MMDD"},
      {"DB0E", "expire_date", "expire_date", "2", "YYMM"},
      {"DBDE", "debug", "debug", "n", "UNICODE"},
      {"DB86", "cash_back_purchase_res", "cash_back_purchase_res", "n", "TLV"},
      {"D680", "Sale Date", "date", "n", "YYYYMMDDhhmmss"},
  };
  for (const TagDef& want : rows) {
    const TagDef& got = getTagDef(want.Tag);
    EXPECT_EQ(got.Tag, want.Tag);
    EXPECT_EQ(got.Name, want.Name) << want.Tag;
    EXPECT_EQ(got.JSONKey, want.JSONKey) << want.Tag;
    EXPECT_EQ(got.Len, want.Len) << want.Tag;
    EXPECT_EQ(got.DataType, want.DataType) << want.Tag;
  }
  // D608 shares the terminal_id key with DB29, so JSON keys are not unique across the table.
  EXPECT_EQ(getTagDef("D608").JSONKey, "terminal_id");
}

TEST(TagDictionary, LookupIsExactAndUnknownTagsAreNamed) {
  // Lower case, a trailing space, a three-digit tag, an empty string and a tag without a row all
  // yield the empty row rather than an error.
  for (const char* tag : {"db27", "DB27 ", "DB2", "", "0000"}) {
    const TagDef& def = getTagDef(tag);
    EXPECT_TRUE(def.Tag.empty() && def.Name.empty() && def.JSONKey.empty() && def.Len.empty() &&
                def.DataType.empty())
        << tag;
  }
  EXPECT_EQ(GetTagFromTagDef("DB27"), "response_code");
  // A tag without a row is named by the tag as given, between slashes; the element below keeps its
  // lower-case spelling in that name.
  EXPECT_EQ(GetTagFromTagDef("0000"), "Unknown Tag/0000/");
  EXPECT_EQ(Element("db27", {}).GetTagName(), "Unknown Tag/db27/");
  // Each masked tag also has a dictionary row. Masking goes by the exact tag text, so db99 is not
  // masked.
  for (const char* tag : {"DB99", "DB88", "D604", "D810", "CB04", "CB07", "CB0C", "CB10", "CB11", "CC03"}) {
    EXPECT_TRUE(IsMaskedTag(tag)) << tag;
    EXPECT_FALSE(getTagDef(tag).Tag.empty()) << tag;
  }
  EXPECT_FALSE(IsMaskedTag("DB27"));
  EXPECT_FALSE(IsMaskedTag("db99"));
}

// Sixteen bytes per line: an eight-digit hex offset, two groups of eight lower-case hex bytes with
// an extra space between them, then the bytes as characters between bars.
TEST(HexDump, IsTheCanonicalDumpWithAPaddedLastLine) {
  Bytes b;
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>('a' + i));
  b.insert(b.end(), {0x00, 0x7F, 0x20});
  // The second line starts at offset 0x10 = 16 and holds three bytes, padded with spaces so the
  // bar column lines up. 0x00 and 0x7F print as dots, and 0x20 prints as a space.
  EXPECT_EQ(HexDump(b),
            "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
            "00000010  00 7f 20                                          |.. |\n");
  // An empty input gives an empty string, not a line with offset 0.
  EXPECT_EQ(HexDump({}), "");
}

// The tag selects the data type through the dictionary, so several cases share a tag to cover one
// type's layouts.
struct RenderCase {
  const char* tag;
  Bytes raw;
  std::string rendering;
};

TEST(DisplayValue, RendersEachDataType) {
  // NBCD reads the bytes as decimal digits, with a D nibble for minus. For example, 00 00 00 12 34
  // 50 is 000000123450, that is 1234.50. A zero fraction is dropped (1234) unless the whole amount
  // is zero (0.00). MMDD, HHMMSS and the text date use only the bytes they need. HEX and BCD print
  // upper-case hex digits. YYMM and TLV get a marked hex fallback. UNICODE passes bytes through
  // unchanged. A tag without a row gets a hex dump, which is empty for no bytes.
  const std::vector<RenderCase> cases = {
      // NBCD: the last byte holds the hundredths
      {"CC13", {0x00, 0x00, 0x00, 0x12, 0x34, 0x50}, "1234.50"},
      {"CC13", {0x00, 0x00, 0x00, 0x12, 0x34, 0x00}, "1234"},
      {"CC13", {0xD0, 0x00, 0x00, 0x00, 0x05, 0x00}, "-5"},
      {"CC13", {0xD0, 0x00, 0x00, 0x00, 0x00, 0x25}, "-0.25"},
      {"CC13", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0.00"},
      {"CC13", {0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, "0.07"},
      {"CC13", {0x25}, "0.25"},
      // NBCD4: the last two bytes hold the ten-thousandths
      {"CC16", {0x00, 0x00, 0x00, 0x12, 0x34, 0x50}, "12.3450"},
      {"CC16", {0x00, 0x00, 0x00, 0x05, 0x00, 0x00}, "5"},
      {"CC16", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0.00"},
      {"CC16", {0xD0, 0x00, 0x00, 0x00, 0x00, 0x01}, "-0.0001"},
      {"CC16", {0x00, 0x00}, "0.00"},
      {"DB0D", {0x03, 0x15}, "03/15"},
      {"DB0D", {0x03, 0x15, 0x99}, "03/15"},
      {"DB0C", {0x20, 0x01, 0x51}, "20:01:51"},
      {"D680", ToBytes("20240131235959"), "2024-01-31 23:59:59"},
      {"D680", ToBytes("20240131235959XYZ"), "2024-01-31 23:59:59"},
      {"DB99", {0x0A, 0xFF}, "0AFF"},
      {"DB0B", {0x00, 0x12, 0x34}, "001234"},
      {"DB28", {}, ""},
      {"DB0E", {0x24, 0x12}, "[YYMM] !!!!! 2412"},
      {"DB86", {0xDB, 0x27}, "[TLV] !!!!! DB27"},
      {"DB27", ToBytes("000"), "000"},
      {"DBDE", Bytes{'a', 0x00, 0xFF}, std::string("a\0\xFF", 3)},
      {"0000", {}, ""},
      {"ABCD", ToBytes("hi"), "00000000  68 69                                             |hi|\n"},
      // too short for the layout: the bytes that are there, as hex, nothing more
      {"CC13", {}, ""},
      {"CC16", {0x25}, "25"},
      {"DB0D", {0x03}, "03"},
      {"DB0C", {0x20, 0x01}, "2001"},
      {"D680", ToBytes("2024013123595"), "2024013123595"},
  };
  for (const RenderCase& c : cases) {
    // Several cases share a tag, so the trace adds the raw bytes to tell a failing case apart.
    SCOPED_TRACE(std::string(c.tag) + " " + UpperHex(c.raw));
    EXPECT_EQ(Element(c.tag, c.raw).DisplayValue(), c.rendering);
  }
}

// A block renders as one JSON object mapping each member's JSON key to that member's rendering; a
// block with no bytes renders as {}.
TEST(DisplayValue, RendersBlocksAsCompactSortedJSON) {
  DataElementList sale;
  sale.AddRawElement("CC11", "2024-01-31");
  sale.AddRawElement("CC10", "123");
  EXPECT_EQ(Block("CC1B", sale).DisplayValue(), R"({"bussDate":"2024-01-31","flowNo":"123"})");
  EXPECT_EQ(Element("CC1B", {}).DisplayValue(), "{}");

  DataElementList mixed;
  mixed.AddRawElement("DB99", ToBytes("secret"));
  mixed.AddBcdElement("CC13", 150);
  mixed.AddRawElement("EEEE", ToBytes("?"));     // no row: empty key, hex dump value
  mixed.AddRawElement("DB0D", Bytes{0x01, 0x02});  // "date", replaced by the later D680
  mixed.AddRawElement("D680", ToBytes("20240131235959"));
  mixed.AddRawElement("CC15", Bytes{'A', 0xFF, '"'});  // invalid UTF-8 and a quote
  // A nested block renders to its own JSON text, which becomes a string value in the outer object
  // rather than a nested object.
  mixed.Elements.push_back(Block("D861", sale));
  const std::string json = Block("CC1B", mixed).DisplayValue();
  const nlohmann::json parsed = nlohmann::json::parse(json);
  // Seven members give six keys, because DB0D and D680 share the key date and the later member's
  // value is the one kept.
  EXPECT_EQ(parsed.size(), 6u);
  // A masked member's value is replaced by XXXX in the JSON just as in the log.
  EXPECT_EQ(parsed["iso_99"], "XXXX");
  // AddBcdElement(150) stores 150 hundredths, which renders as 1.50.
  EXPECT_EQ(parsed["money"], "1.50");
  EXPECT_EQ(parsed[""], "00000000  3f                                                |?|\n");
  EXPECT_EQ(parsed["date"], "2024-01-31 23:59:59");
  // The 0xFF byte becomes the replacement character EF BF BD, and the quote is escaped, so parsing
  // gives the quote back.
  EXPECT_EQ(parsed["oilName"], "A\xEF\xBF\xBD\"");
  EXPECT_EQ(parsed["field_d861"], R"({"bussDate":"2024-01-31","flowNo":"123"})");
  // Compact with members in byte order of their keys: re-encoding the parsed object gives
  // the same text.
  EXPECT_EQ(json, parsed.dump());
  // The empty key sorts before every other key, so the member of the tag without a row must open
  // the object.
  EXPECT_EQ(json.rfind(R"({"":)", 0), 0u) << json;
}

TEST(DisplayValue, DeeplyNestedBlocksStaySmall) {
  // Every level escapes the JSON of the level below, doubling its backslashes; 24 levels
  // rendered in full would take tens of megabytes.
  DataElement inner = Element("CC10", ToBytes("\"q\""));
  // Each pass wraps the previous element as the only member of a new CC1B block, so the quoted
  // text ends up 24 levels down.
  for (int level = 0; level < 24; ++level) {
    DataElementList wrap;
    wrap.Elements.push_back(inner);
    inner = Block("CC1B", wrap);
  }
  const std::string rendering = inner.DisplayValue();
  // With backslashes doubling per level, the innermost quote would need about 2^24 of them. The
  // rendering must stay short yet still parse as JSON.
  EXPECT_LT(rendering.size(), 20000u);
  EXPECT_TRUE(nlohmann::json::accept(rendering));
}

// Splits captured standard-error text into the messages of its log lines.
std::vector<std::string> LogMessages(const std::string& captured) {
  // Matches the timestamp and Debug prefix at the start of the text or right after a newline;
  // group 1 is that newline, or empty at the very start.
  static const std::regex prefix(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Debug )");
  std::vector<std::string> out;
  std::vector<std::size_t> starts, ends;
  for (auto it = std::sregex_iterator(captured.begin(), captured.end(), prefix); it != std::sregex_iterator(); ++it) {
    // starts holds where each message text begins. ends holds the position just past the newline
    // before each prefix, which is where the previous message ends.
    starts.push_back(static_cast<std::size_t>(it->position() + it->length()));
    ends.push_back(static_cast<std::size_t>(it->position() + it->length(1)));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // A message runs up to and including the newline before the next prefix, so it keeps its own
    // line end, and the last one runs to the end of the capture. Lines of other levels stay inside
    // the message before them. For example, two Debug lines A and B give "A\n" and "B\n".
    const std::size_t end = i + 1 < starts.size() ? ends[i + 1] : captured.size();
    std::string msg = captured.substr(starts[i], end - starts[i]);
    out.push_back(msg);
  }
  return out;
}

TEST(ShowTags, WritesHeaderElementsAndFooter) {
  DataElementList reply;
  reply.AddRawElement("DB27", "000");
  reply.AddRawElement("D603", "OK");
  testing::internal::CaptureStderr();
  reply.ShowTags();
  EXPECT_EQ(LogMessages(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"Show Result [00][00] [2] -----------------\n",
                                      "DB27 03 - response_code\n\t\tValue: 000\n",
                                      "D603 02 - Response Msg\n\t\tValue: OK\n",
                                      "Show Result [2] -----------------\n"}));
}

TEST(ShowTags, NeverRendersMaskedValues) {
  DataElementList request;
  // Class 0x1A and command 0xFF check that the header uses upper-case hex.
  request.EcrClass = 0x1A;
  request.EcrCommand = 0xFF;
  request.AddRawElement("DB99", ToBytes("12345"));
  request.AddRawElement("CC03", ToBytes("987654"));
  // An element with an unknown tag and no bytes still gets its line, with the generated name and
  // an empty value.
  request.AddRawElement("0000", Bytes{});
  testing::internal::CaptureStderr();
  request.ShowTags();
  const std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_EQ(LogMessages(captured),
            (std::vector<std::string>{"Show Result [1A][FF] [3] -----------------\n",
                                      "DB99 05 - iso_99\n\t\tValue: XXXX\n",
                                      "CC03 06 - secret CC03\n\t\tValue: XXXX\n",
                                      "0000 00 - Unknown Tag/0000/\n\t\tValue: \n",
                                      "Show Result [3] -----------------\n"}));
  // The raw digits must appear nowhere in the output, neither in a value nor anywhere else on the
  // lines.
  EXPECT_EQ(captured.find("12345"), std::string::npos);
  EXPECT_EQ(captured.find("987654"), std::string::npos);
}

}  // namespace
