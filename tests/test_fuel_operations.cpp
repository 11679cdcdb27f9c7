// Fuel operations: the trade reply built from a real forecourt database, SETFLOW in both
// run modes, and unknown commands.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "forecourt/fuel_operations.h"
#include "hex.h"
#include "log_capture.h"
#include "log_utils.h"
#include "pg_cluster.h"
#include "seeded_forecourt.h"
#include "protocol/tags.h"
#include "protocol/tlv.h"
#include "test_process.h"

namespace {

std::vector<std::string> Tags(const DataElementList& l) {
  std::vector<std::string> out;
  for (const auto& e : l.Elements) out.push_back(e.Tag);
  return out;
}

// The inner elements of a CC1B block, decoded.
DataElementList Inner(const DataElement& block) {
  DataElementList inner;
  ByteReader reader(block.Raw);
  TlvParse(reader, inner);
  return inner;
}

// The sale of the worked example: its block is 59 bytes.
const char* const kWorkedBlockHex =
    "CC 10 03 34 31 37 CC 11 0A 32 30 31 39 2D 30 33 2D 31 34 CC 13 06 00 00 00 02 50 00 "
    "CC 14 01 33 CC 15 02 31 32 CC 16 06 00 00 00 10 00 00 CC 17 06 00 00 00 00 25 00 CC 1A 01 30";

// Fills every field the block carries, plus HouseID, which must not appear. Comparing against
// fixed bytes pins the order of the eight inner elements, each length byte and each encoding at
// once. The size check makes a length change visible on its own.
TEST(TradeBlock, WorkedExampleSaleGivesTheDocumentedBytes) {
  FusionPetrolData sale;
  sale.SaleID = "417";
  sale.EndDate = "2019-03-14";
  sale.Money = 250;
  sale.GradeID = 3;
  sale.ProductName = "12";
  sale.Volume = 10;
  sale.PPU = 25;
  sale.PayType = "Automatic";
  sale.HouseID = 2;  // not sent
  const Bytes block = TradeBlock(sale);
  EXPECT_EQ(block, HexBytes(kWorkedBlockHex));
  EXPECT_EQ(block.size(), 59u);
}

// Each row gives the inputs and the expected CC13, CC14, CC16 and CC1A. The BCD digits are the
// money times 100 and the volume times 10000. For example, 234.5 gives 23450, packed as 00 00 00
// 02 34 50, and 0.001 gives 10. Negative amounts start with D0 instead of 00. The grade is sent as
// signed decimal text. The flag is 0 only for an empty pay type or exactly "Automatic", so
// "automatic" in lower case counts as paid.
TEST(TradeBlock, AmountsAndPaymentFlag) {
  struct Case {
    double money, volume;
    std::int32_t grade;
    const char* payType;
    const char* cc13;
    const char* cc14;
    const char* cc16;
    const char* cc1a;
  };
  const Case cases[] = {
      {234.5, 12.5, 3, "POS", "00 00 00 02 34 50", "3", "00 00 00 12 50 00", "1"},
      {1.15, 0.001, 4, "automatic", "00 00 00 00 01 15", "4", "00 00 00 00 00 10", "1"},
      {0, 0, -2, "", "00 00 00 00 00 00", "-2", "00 00 00 00 00 00", "0"},
      {1234567.5, 45.678, 12, "Automatic", "00 01 23 45 67 50", "12", "00 00 00 45 67 80", "0"},
      {-12.5, -1.5, 1, "Cash", "D0 00 00 00 12 50", "1", "D0 00 00 01 50 00", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.money);
    FusionPetrolData sale;
    sale.Money = c.money;
    sale.Volume = c.volume;
    sale.GradeID = c.grade;
    sale.PayType = c.payType;
    DataElementList wrapper;
    // Wrapping the block in a CC1B element and decoding it again checks that the bytes parse as
    // well-formed TLV, not only that they match.
    wrapper.AddRawElement("CC1B", TradeBlock(sale));
    const DataElementList inner = Inner(wrapper.Elements[0]);
    // The eight tags come in this order even though this sale leaves SaleID, EndDate and
    // ProductName empty, so empty texts still produce their elements.
    ASSERT_EQ(Tags(inner), (std::vector<std::string>{"CC10", "CC11", "CC13", "CC14", "CC15", "CC16", "CC17", "CC1A"}));
    EXPECT_EQ(inner.Elements[2].Raw, HexBytes(c.cc13));
    EXPECT_EQ(inner.Elements[3].Value, c.cc14);
    EXPECT_EQ(inner.Elements[5].Raw, HexBytes(c.cc16));
    EXPECT_EQ(inner.Elements[7].Value, c.cc1a);
  }
}

// The C library's own printf text of an amount.
std::string PrintfText(const char* format, double value) {
  // DBL_MAX printed in fixed notation has 309 integer digits. Adding a sign, a point and four
  // decimals gives 315 characters plus the terminator, well under 512.
  char text[512];  // the longest fixed-point double with four decimals fits
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The block as the general list builder makes it from the printf texts of the amounts:
// the bytes and the log lines TradeBlock must reproduce.
Bytes ListBuiltBlock(const FusionPetrolData& sale) {
  DataElementList inner;
  inner.AddRawElement("CC10", sale.SaleID);
  inner.AddRawElement("CC11", sale.EndDate);
  (void)inner.AddBcdFromString("CC13", PrintfText("%.02f", sale.Money));
  inner.AddRawElement("CC14", Sprintf("%d", sale.GradeID));
  inner.AddRawElement("CC15", sale.ProductName);
  (void)inner.AddBcdFromString("CC16", PrintfText("%.04f", sale.Volume * 100));
  (void)inner.AddBcdFromString("CC17", PrintfText("%.02f", sale.PPU));
  // The comparison is case-sensitive: only an empty string or the exact text "Automatic" gives
  // "0".
  inner.AddRawElement("CC1A", sale.PayType.empty() || sale.PayType == "Automatic" ? "0" : "1");
  return inner.GetTagValues();
}

// TradeBlock gives the list-built block's bytes and writes the same lines in the same order.
void ExpectSameBlockAndLines(const FusionPetrolData& sale) {
  Bytes expected, actual;
  // Both runs are captured separately so that the log lines can be compared as whole ordered
  // sequences, not only the bytes.
  const auto expectedLines = LoggedLines([&] { expected = ListBuiltBlock(sale); });
  const auto actualLines = LoggedLines([&] { actual = TradeBlock(sale); });
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actualLines, expectedLines);
}

TEST(TradeBlock, MatchesTheListBuiltBlockIncludingLeftOutElements) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double money, volume, ppu;
    std::int32_t grade;
    std::string saleID, productName;
  };
  // -2147483647 - 1 is written this way because the literal 2147483648 does not fit an int. A
  // 256-character sale ID and a 300-character product name exceed what one length byte can hold,
  // while 255 is exactly at that limit. The empty product name checks a zero-length element.
  const Case cases[] = {
      {0.125, 0.000125, 2.675, 1, "1", "10"},  // rounding ties and near-ties of the fixed texts
      {-0.0, -0.004999, 0.005, -2147483647 - 1, "2", "11"},
      {1e300, 12.5, 23.8, 2147483647, "3", "12"},  // hundredths out of range
      {inf, nan, -inf, 4, "4", "13"},             // texts that are no amounts
      {1.15, 92233720368547.75, 293.9, 5, std::string(256, '7'), std::string(300, 'P')},  // over-long texts
      {2.5, 1.0, 25, 6, std::string(255, '8'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.money);
    FusionPetrolData sale;
    sale.SaleID = c.saleID;
    sale.EndDate = "2019-03-14";
    sale.Money = c.money;
    sale.Volume = c.volume;
    sale.PPU = c.ppu;
    sale.GradeID = c.grade;
    sale.ProductName = c.productName;
    // A non-empty pay type other than "Automatic", so CC1A is "1" in every case.
    sale.PayType = "Cash";
    ExpectSameBlockAndLines(sale);
  }
}

// Amounts of every kind against their printf texts: cents as a till keys them, values of
// every magnitude on both sides of 2^40 (where the block stops computing the digits
// itself and converts the text), and exact binary ties of both roundings (x.xx5 for two
// decimals: odd eighths; x.xxxx5 for four: odd thirty-seconds).
TEST(TradeBlock, AmountsMatchTheirPrintfTextsOverManyValues) {
  // A fixed seed makes every run produce the same values, so a reported mismatch can be
  // reproduced.
  std::mt19937_64 random(20261217);
  // The hand-picked values cover signed zeros, classic decimal ties such as 2.675, denormal-range
  // magnitudes, and 2^40 together with its neighbours just below and just above.
  std::vector<double> values = {0.0, -0.0, 0.005, -0.005, 0.015, 2.675, 1.005, 99.995, 1e-300, -1e-300,
                                0x1p40, -0x1p40, std::nextafter(0x1p40, 0.0), 0x1p40 + 0.125, 1e15, 5e-5};
  const auto sign = [&] { return random() % 2 ? 1.0 : -1.0; };
  // These are whole cents up to 999999.99, with a random sign, the way a till would key them.
  for (int i = 0; i < 20000; ++i) values.push_back(sign() * static_cast<double>(random() % 100000000) / 100);
  for (int i = 0; i < 20000; ++i)
    values.push_back(sign() * std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 90)));
  for (int i = 0; i < 5000; ++i) {
    // An integer plus an odd eighth (0.125, 0.375, 0.625 or 0.875) is exactly representable. It
    // lies exactly halfway between two cent values, so both implementations must resolve the tie
    // the same way.
    values.push_back(sign() * (static_cast<double>(random() % 10000000) + static_cast<double>(2 * (random() % 4) + 1) / 8));
    values.push_back(sign() * (static_cast<double>(random() % 1000000) + static_cast<double>(2 * (random() % 16) + 1) / 32) /
                     100);  // the volume is scaled by 100 before its text is made
  }
  // The same value is used for money and volume. -value/3 gives the price a non-terminating
  // fraction of the opposite sign, so all three amount paths are exercised on every value.
  const auto saleOf = [](double value) {
    FusionPetrolData sale;
    sale.SaleID = "1";
    sale.Money = value;
    sale.Volume = value;
    sale.PPU = -value / 3;
    return sale;
  };
  std::vector<Bytes> expected, actual;
  // All reference blocks are built inside one capture and all TradeBlock results inside another.
  // The two log sequences must then match line for line over the whole run.
  const auto expectedLines = LoggedLines([&] {
    for (const double value : values) expected.push_back(ListBuiltBlock(saleOf(value)));
  });
  const auto actualLines = LoggedLines([&] {
    for (const double value : values) actual.push_back(TradeBlock(saleOf(value)));
  });
  std::size_t mismatches = 0;
  // Reporting stops after ten mismatches so that a systematic difference does not flood the output
  // with 50000 failures.
  for (std::size_t i = 0; i < values.size() && mismatches < 10; ++i)
    if (actual[i] != expected[i]) {
      ++mismatches;
      // %.17g prints enough digits to recover the exact double behind a failing amount.
      ADD_FAILURE() << "amount " << PrintfText("%.17g", values[i]) << ": block " << Hex(actual[i]) << ", expected "
                    << Hex(expected[i]);
    }
  EXPECT_EQ(actualLines, expectedLines);  // the conversion errors beyond the digits' range
}

// Only "trade" and "SETFLOW" are accepted, so the differently cased variants, the empty command
// and a trailing blank all fall through. A null database handle is enough because the invalid
// branch never reaches the database. The command is echoed in brackets in the log.
TEST(OperationOIL, UnknownCommandsAppendNothing) {
  for (const char* cmd : {"Trade", "TRADE", "setflow", "", "trade "}) {
    SCOPED_TRACE(cmd);
    for (const char* runMode : {"DEV", "PROD"}) {
      DataElementList reply;
      const std::string log = CapturedStderr([&] {
        OperationOIL(nullptr, runMode, cmd, DataElementList{}, reply);
      });
      EXPECT_TRUE(reply.Elements.empty());
      EXPECT_NE(log.find(std::string("Oil Operation Invalid Command [") + cmd + "]"), std::string::npos) << log;
    }
  }
}

// Outside PROD, SETFLOW answers 000/OK with a null handle, with or without a sale ID, so that mode
// consults neither the database nor the request.
TEST(OperationOIL, SetflowOutsideProductionAnswersOkWithoutDatabase) {
  DataElementList request;
  request.AddRawElement(tags::kSaleId, std::string_view("417"));
  for (const DataElementList& req : {request, DataElementList{}}) {
    DataElementList reply;
    OperationOIL(nullptr, "DEV", "SETFLOW", req, reply);
    ASSERT_EQ(Tags(reply), (std::vector<std::string>{"DB27", "D603"}));
    EXPECT_EQ(reply.Elements[0].Value, "000");
    EXPECT_EQ(reply.Elements[1].Value, "OK");
  }
}

class FuelOperationsTest : public SeededForecourtTest {
 protected:
  // postgres is the default user. The SETFLOW tests connect as ssfdbuser so that its UPDATE right
  // can be revoked. An empty ErrText means the connection succeeded.
  void Connect(const std::string& user = "postgres") {
    ASSERT_EQ(ErrText(ConnectForecourtDb(cluster.Settings(user, dir.File("pgpass.conf")), "DEV", db)), "");
  }
  // The sale ID element is added only when the ID is non-empty, so passing "" tests a request
  // without it.
  DataElementList Run(const std::string& runMode, const std::string& cmd, const std::string& saleID = "") {
    DataElementList request;
    if (!saleID.empty()) request.AddRawElement(tags::kSaleId, std::string_view(saleID));
    DataElementList reply;
    OperationOIL(db.get(), runMode, cmd, request, reply);
    return reply;
  }
  // Joins pay_payment_type, last_modified_date and pay_payment_info with '|', showing '-' for a
  // NULL date. An unmarked sale such as 417 reads "Automatic|-|".
  std::string Marking(int saleID) {
    return cluster.Value("SELECT pay_payment_type || '|' || coalesce(last_modified_date, '-') || '|' || "
                         "pay_payment_info FROM ssf_addin_payments_data WHERE pay_sale_id = " +
                         std::to_string(saleID));
  }

  // This stays null until Connect succeeds. Run passes db.get() straight to OperationOIL.
  std::shared_ptr<ForecourtDb> db;
};

// The reply has 33 elements: 30 CC1B blocks, newest sale first (417 down to 388), then the CC1C
// count, the DB27 response code and the D603 message. The newest block must equal the worked
// example byte for byte.
TEST_F(FuelOperationsTest, TradeSendsThe30NewestSalesThenCountAndOk) {
  Connect();
  const DataElementList reply = Run("DEV", "trade");
  ASSERT_EQ(reply.Elements.size(), 33u);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(reply.Elements[i].Tag, "CC1B");
    EXPECT_EQ(Inner(reply.Elements[i]).GetValueFromStart("CC10"), std::to_string(417 - i));
  }
  EXPECT_EQ(reply.Elements[0].Raw, HexBytes(kWorkedBlockHex));
  EXPECT_EQ(reply.Elements[30].Tag, "CC1C");
  EXPECT_EQ(reply.Elements[30].Value, "30");
  EXPECT_EQ(reply.Elements[31].Value, "000");
  EXPECT_EQ(reply.Elements[32].Value, "OK");
  EXPECT_EQ(reply.EcrVersion + reply.EcrClass + reply.EcrCommand, 0);

  // Every block carries the sale's own amounts exactly, also those such as 293.90 whose
  // binary floating-point value lies just below the written one.
  const auto bcd = [](const Bytes& raw) {
    std::int64_t v = 0;
    for (std::uint8_t b : raw) v = v * 100 + (b >> 4) * 10 + (b & 0x0F);
    return v;
  };
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(417 - i);
    const DataElementList inner = Inner(reply.Elements[i]);
    const std::string where = " FROM ssf_pump_sales WHERE sale_id = " + std::to_string(417 - i);
    // These are the indices of CC13, CC16 and CC17 in the block, each paired with the scale its
    // BCD uses. The server computes the exact scaled integer from the stored value, so a client
    // that rounded a binary value such as 293.9 down would send 29389 instead of 29390.
    const std::pair<int, const char*> amounts[] = {
        {2, "money * 100"}, {5, "volume * 10000"}, {6, "ppu * 100"}};
    for (const auto& [index, expr] : amounts) {
      const std::int64_t exact = std::stoll(cluster.Value(std::string("SELECT (") + expr + ")::bigint" + where));
      const std::int64_t sent = bcd(inner.Elements[index].Raw);
      EXPECT_EQ(sent, exact) << expr;
    }
    EXPECT_EQ(inner.Elements[3].Value, cluster.Value("SELECT grade_id::text" + where));
    EXPECT_EQ(inner.Elements[1].Value, cluster.Value("SELECT end_date::text" + where));
    // The product name in CC15 is the config_values id of the 'product' row whose param_value
    // matches the sale's grade.
    EXPECT_EQ(inner.Elements[4].Value,
              cluster.Value("SELECT c.id FROM config_values c JOIN ssf_pump_sales s ON c.library = 'product' "
                            "AND c.param_value = s.grade_id::text WHERE s.sale_id = " + std::to_string(417 - i)));
  }
}

// The reply as the ECR receives it: the frame the list encodes to, decoded again.
DataElementList SentReply(const DataElementList& reply) {
  // Validates the frame layout the list encodes: bytes 1 and 2 hold a big-endian length equal to
  // the frame size minus 4. The TLV elements start at offset 6 and the last byte is not part of
  // them. For example, a 100-byte frame must carry 96.
  const Bytes frame = reply.GetECRRawBytes();
  EXPECT_GE(frame.size(), 7u);
  EXPECT_EQ(static_cast<std::size_t>(frame[1] << 8 | frame[2]), frame.size() - 4);
  DataElementList sent;
  ByteReader reader(frame.data() + 6, frame.size() - 7);
  (void)TlvParse(reader, sent);
  return sent;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search restarts one character after each hit, so overlapping occurrences are each counted.
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The same trade is run with end_date stored as text, as date and as timestamp. The text column is
// sent unchanged. The other types are sent in ISO form with a T separator and a Z suffix, and a
// date gets midnight.
TEST_F(FuelOperationsTest, TradeSendsTheEndDateInTheFormItsColumnTypeGives) {
  struct Case {
    const char* name;
    const char* sql;       // turns end_date into a column of this type
    const char* cc11;      // what the newest sale's CC11 carries
    const char* expected;  // SQL expression of every sale's CC11
  };
  const Case cases[] = {
      {"text", "", "2019-03-14", "end_date"},
      {"date", "ALTER TABLE ssf_pump_sales ALTER end_date TYPE date USING end_date::date", "2019-03-14T00:00:00Z",
       "end_date::text || 'T00:00:00Z'"},
      {"timestamp",
       "ALTER TABLE ssf_pump_sales ALTER end_date TYPE timestamp USING end_date::date + end_time",
       "2019-03-14T10:20:30Z", "replace(end_date::text, ' ', 'T') || 'Z'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text case needs no ALTER because the fixture already stores end_date as text.
    if (*c.sql) {
      ASSERT_EQ(ErrText(cluster.Exec(c.sql)), "");
    }
    // A new connection is opened after each ALTER, so the trade runs on a connection that only
    // ever saw the new column type.
    std::shared_ptr<ForecourtDb> fresh;
    ASSERT_EQ(ErrText(ConnectForecourtDb(cluster.Settings("postgres", dir.File("pgpass.conf")), "DEV", fresh)), "");
    DataElementList reply;
    OperationOIL(fresh.get(), "DEV", "trade", DataElementList{}, reply);
    const DataElementList sent = SentReply(reply);
    ASSERT_EQ(sent.Elements.size(), 33u);
    // The newest block is the worked example's with this CC11.
    const std::string cc11 = c.cc11;
    // The expected block is rebuilt from the worked example. Its CC10 element is followed by CC11,
    // whose length byte is the new text's size; the timestamp form, for instance, is 20 characters
    // long. The worked bytes from CC13 on are then appended.
    Bytes block = HexBytes("CC 10 03 34 31 37 CC 11");
    block.push_back(static_cast<std::uint8_t>(cc11.size()));
    block.insert(block.end(), cc11.begin(), cc11.end());
    const Bytes rest = HexBytes(kWorkedBlockHex);
    block.insert(block.end(), rest.begin() + 19, rest.end());  // from CC13 on
    EXPECT_EQ(sent.Elements[0].Raw, block);
    for (int i = 0; i < 30; ++i) {
      const std::string where = " FROM ssf_pump_sales WHERE sale_id = " + std::to_string(417 - i);
      const std::string expected = cluster.Value(std::string("SELECT ") + c.expected + where);
      EXPECT_EQ(Inner(sent.Elements[i]).GetValueFromStart("CC11"), expected) << 417 - i;
    }
    // Recreating the fixture restores the text column, so each case starts from the same tables.
    ASSERT_EQ(ErrText(cluster.Exec("DROP TABLE ssf_addin_payments_data, ssf_pump_sales, config_values")), "");
    ASSERT_EQ(ErrText(cluster.Exec(ForecourtFixtureSql())), "");
  }
}

TEST_F(FuelOperationsTest, TradeCountsOnlyTheBlocksThatGoOut) {
  // A block is 57 bytes plus its product name; one length byte carries at most 255.
  struct Case {
    const char* name;
    int nameLength;      // of the product names of the grades below
    const char* grades;  // grade ids whose product gets the long name
    bool leftOut;        // whether their blocks exceed 255 bytes
  };
  const Case cases[] = {
      {"255-byte blocks go out", 198, "3", false},
      {"256-byte blocks stay behind", 199, "3", true},
      {"every block too long", 199, "1,2,3,4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // config_values.id is turned into text first so it can hold the long name. The one-character
    // grade id is repeated nameLength times, so grade 3 with 198 repeats gives 57 + 198 = 255
    // bytes, and 199 repeats gives 256.
    const std::string grades = std::string("'{") + c.grades + "}'::text[]";
    ASSERT_EQ(ErrText(cluster.Exec("ALTER TABLE config_values ALTER id TYPE text; UPDATE config_values SET id = "
                                   "repeat(param_value, " + std::to_string(c.nameLength) +
                                   ") WHERE library = 'product' AND param_value = ANY(" + grades + ")")),
              "");
    // The sales expected in the reply, newest first.
    const std::string keptWhere = c.leftOut ? "NOT grade_id::text = ANY(" + grades + ")" : "true";
    // Takes the 30 newest sales and keeps those whose grade did not get an over-long name.
    // coalesce returns '' when none remain, and the split below then yields no IDs at all.
    const std::string kept = cluster.Value(
        "SELECT coalesce(string_agg(sale_id::text, ',' ORDER BY sale_id DESC), '') FROM (SELECT sale_id, grade_id "
        "FROM ssf_pump_sales ORDER BY sale_id DESC LIMIT 30) s WHERE " + keptWhere);
    std::vector<std::string> keptIDs;
    for (std::size_t pos = 0; pos < kept.size();) {
      const std::size_t comma = kept.find(',', pos);
      keptIDs.push_back(kept.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      pos = comma == std::string::npos ? kept.size() : comma + 1;
    }

    std::shared_ptr<ForecourtDb> fresh;
    ASSERT_EQ(ErrText(ConnectForecourtDb(cluster.Settings("postgres", dir.File("pgpass.conf")), "DEV", fresh)), "");
    DataElementList reply;
    OperationOIL(fresh.get(), "DEV", "trade", DataElementList{}, reply);
    DataElementList sent;
    // The conversion failures are logged while the frame is encoded, not while OperationOIL fills
    // the reply. That is why only SentReply is captured and one "TAG Convert Fail CC1B" line is
    // expected per dropped block.
    const std::string log = CapturedStderr([&] { sent = SentReply(reply); });

    std::vector<std::string> expectedTags(keptIDs.size(), "CC1B");
    expectedTags.insert(expectedTags.end(), {"CC1C", "DB27", "D603"});
    ASSERT_EQ(Tags(sent), expectedTags);
    for (std::size_t i = 0; i < keptIDs.size(); ++i)
      EXPECT_EQ(Inner(sent.Elements[i]).GetValueFromStart("CC10"), keptIDs[i]);
    // The count element reports only the blocks that actually went out. If every newest sale is
    // dropped, the reply carries "0".
    EXPECT_EQ(sent.GetValueFromStart("CC1C"), std::to_string(keptIDs.size()));
    EXPECT_EQ(sent.GetValueFromStart("DB27"), "000");
    EXPECT_EQ(sent.GetValueFromStart("D603"), "OK");
    EXPECT_EQ(Count(log, "TAG Convert Fail CC1B : "), 30 - keptIDs.size()) << log;

    ASSERT_EQ(ErrText(cluster.Exec("DROP TABLE ssf_addin_payments_data, ssf_pump_sales, config_values")), "");
    ASSERT_EQ(ErrText(cluster.Exec(ForecourtFixtureSql())), "");
  }
}

TEST_F(FuelOperationsTest, TradeFailuresAnswerWithTheirResponsePair) {
  struct Case {
    const char* name;
    const char* sql;       // applied before the trade
    bool stopServer;
    const char* code;
    const char* message;
    const char* logLine;
  };
  // Three failures are covered. An empty table gives 375 with its own message. Deleting the
  // payment row of sale 399, which is one of the 30 newest, gives 376 with "Get Pump Error" in the
  // log, as does a stopped server.
  const Case cases[] = {
      {"empty table", "DELETE FROM ssf_addin_payments_data; DELETE FROM ssf_pump_sales", false, "375",
       "Pump мэдээлэл олдсонгүй", nullptr},
      {"NULL pay_type among the newest", "DELETE FROM ssf_addin_payments_data WHERE pay_sale_id = 399", false, "376",
       "Fusion Database Error", "Get Pump Error"},
      {"database unreachable", "", true, "376", "Fusion Database Error", "Get Pump Error"},
  };
  // The connection is made once and reused across all cases, including after the server has been
  // restarted.
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.sql) {
      ASSERT_EQ(ErrText(cluster.Exec(c.sql)), "");
    }
    if (c.stopServer) {
      ASSERT_EQ(ErrText(cluster.Stop()), "");
    }
    DataElementList reply;
    const std::string log = CapturedStderr([&] { reply = Run("DEV", "trade"); });
    ASSERT_EQ(Tags(reply), (std::vector<std::string>{"DB27", "D603"}));
    EXPECT_EQ(reply.Elements[0].Value, c.code);
    EXPECT_EQ(reply.Elements[1].Value, c.message);
    if (c.logLine) {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
    // Back to the full fixture for the next case.
    if (c.stopServer) {
      // The server is restarted before the tables are recreated, because the recreation itself
      // needs it running.
      ASSERT_EQ(ErrText(cluster.Start()), "");
    }
    ASSERT_EQ(ErrText(cluster.Exec("DROP TABLE ssf_addin_payments_data, ssf_pump_sales, config_values")), "");
    ASSERT_EQ(ErrText(cluster.Exec(ForecourtFixtureSql())), "");
  }
}

TEST(OperationOIL, TradeWithoutDatabaseHandleAnswers376) {
  DataElementList reply;
  // A trade with no database handle reports 376, the same code as a database failure, rather than
  // dereferencing the handle.
  OperationOIL(nullptr, "DEV", "trade", DataElementList{}, reply);
  ASSERT_EQ(Tags(reply), (std::vector<std::string>{"DB27", "D603"}));
  EXPECT_EQ(reply.Elements[0].Value, "376");
}

TEST_F(FuelOperationsTest, SetflowInProductionMarksTheSaleOnce) {
  Connect("ssfdbuser");
  const std::string before = Marking(417);
  ASSERT_EQ(before, "Automatic|-|");

  // Outside production nothing is touched.
  DataElementList reply = Run("DEV", "SETFLOW", "417");
  EXPECT_EQ(reply.Elements.at(0).Value, "000");
  EXPECT_EQ(Marking(417), before);

  // The row gets POS as the pay type and EPOS as the payment info. Its middle part is the
  // modification time, so only the two ends are compared.
  const std::string log = CapturedStderr([&] { reply = Run("PROD", "SETFLOW", "417"); });
  EXPECT_NE(log.find("TODO: Update Set Database 417"), std::string::npos) << log;
  ASSERT_EQ(Tags(reply), (std::vector<std::string>{"DB27", "D603"}));
  EXPECT_EQ(reply.Elements[0].Value, "000");
  EXPECT_EQ(reply.Elements[1].Value, "OK");
  const std::string marked = Marking(417);
  EXPECT_EQ(marked.substr(0, 4), "POS|");
  EXPECT_EQ(marked.substr(marked.size() - 5), "|EPOS");

  // The next trade shows it as paid.
  reply = Run("DEV", "trade");
  EXPECT_EQ(Inner(reply.Elements.at(0)).GetValueFromStart("CC1A"), "1");

  // A second SETFLOW changes nothing and still answers OK.
  ASSERT_EQ(ErrText(cluster.Exec("UPDATE ssf_addin_payments_data SET last_modified_date = '20190101000000' "
                                 "WHERE pay_sale_id = 417")),
            "");
  reply = Run("PROD", "SETFLOW", "417");
  EXPECT_EQ(reply.Elements.at(0).Value, "000");
  EXPECT_EQ(Marking(417), "POS|20190101000000|EPOS");
}

TEST_F(FuelOperationsTest, SetflowInProductionWithoutAUsableSaleIdFails) {
  Connect("ssfdbuser");
  // The sale IDs are a missing element, non-digits, trailing junk, a value one past the int32
  // maximum, and a well-formed ID with no sale. All of them must give 375 with "OIL Set Pay Fail".
  for (const char* id : {"", "abc", "417x", "2147483648", "99999"}) {
    SCOPED_TRACE(id);
    const DataElementList reply = Run("PROD", "SETFLOW", id);
    ASSERT_EQ(Tags(reply), (std::vector<std::string>{"DB27", "D603"}));
    EXPECT_EQ(reply.Elements[0].Value, "375");
    EXPECT_EQ(reply.Elements[1].Value, "OIL Set Pay Fail");
  }
  // An update the server refuses fails the same way.
  ASSERT_EQ(ErrText(cluster.Exec("REVOKE UPDATE ON ssf_addin_payments_data FROM ssfdbuser")), "");
  const DataElementList reply = Run("PROD", "SETFLOW", "417");
  EXPECT_EQ(reply.Elements.at(0).Value, "375");
  EXPECT_EQ(Marking(417), "Automatic|-|");
}

TEST_F(FuelOperationsTest, TwentyConcurrentSetflowsForOneSale) {
  ASSERT_EQ(ErrText(cluster.LogMarkings()), "");
  Connect("ssfdbuser");
  std::vector<DataElementList> replies(20);
  std::vector<std::thread> tasks;
  // Each thread writes only into its own element of replies. All twenty share one database handle
  // and mark the same sale.
  for (auto& reply : replies)
    tasks.emplace_back([&] {
      DataElementList request;
      request.AddRawElement(tags::kSaleId, std::string_view("417"));
      OperationOIL(db.get(), "PROD", "SETFLOW", request, reply);
    });
  for (auto& t : tasks) t.join();
  for (const auto& reply : replies) EXPECT_EQ(reply.GetValueFromStart(tags::kResponseCode), "000");
  // Every thread answers 000, yet only one marking is logged and exactly one row carries EPOS, so
  // the sale changed only once.
  EXPECT_EQ(cluster.Value("SELECT count(*) FROM marking_log"), "1");
  EXPECT_EQ(cluster.Value("SELECT count(*) FROM ssf_addin_payments_data WHERE pay_payment_info = 'EPOS' "
                          "AND pay_sale_id = 417"),
            "1");
}

}  // namespace
