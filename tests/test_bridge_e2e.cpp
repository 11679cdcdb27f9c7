// The real bridge executable over TCP against a throwaway forecourt database: trade in both
// protocol versions, rejected requests, database faults and many ECRs at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <filesystem>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "build_settings.h"
#include "hex.h"
#include "log_utils.h"
#include "pg_cluster.h"
#include "seeded_forecourt.h"
#include "protocol/frames.h"
#include "protocol/tags.h"
#include "protocol/tlv.h"
#include "test_process.h"

namespace {

using namespace tags;

Bytes Tlv(const std::vector<std::pair<std::string_view, std::string>>& elements) {
  Bytes out;
  for (const auto& [tag, value] : elements) EXPECT_FALSE(AppendTlv(tag, value, out)) << tag;
  return out;
}

// Wraps a TLV body as a version-1 frame whose payload is the class byte, then 0x01 as the command
// byte, then the TLV. A 24-byte TLV, for example, gives a 26-byte payload before EncodeEcrFrame
// adds its own framing.
Bytes V1(std::uint8_t cls, const Bytes& tlv) {
  Bytes payload(tlv.size() + 2);
  payload[0] = cls;
  payload[1] = 0x01;
  std::copy(tlv.begin(), tlv.end(), payload.begin() + 2);
  return EncodeEcrFrame(1, payload);
}

// A complete version-1 trade request, used as it is and as the base for corrupted copies. The
// tests flip its last byte to break the LRC and replace its first byte to break the start byte.
const char* const kWorkedTradeRequest =
    "01 00 1C 01 01 01 DB A7 03 56 45 4D CC 00 05 74 72 61 64 65 DB 29 08 30 30 30 30 30 30 30 31 68";
// The expected first sale block of the trade reply. It is compared byte for byte with the Raw of
// reply element 0.
const char* const kWorkedBlockHex =
    "CC 10 03 34 31 37 CC 11 0A 32 30 31 39 2D 30 33 2D 31 34 CC 13 06 00 00 00 02 50 00 "
    "CC 14 01 33 CC 15 02 31 32 CC 16 06 00 00 00 10 00 00 CC 17 06 00 00 00 00 25 00 CC 1A 01 30";
// The exact reply frame expected when a request reaches the oil operation but carries an unknown
// or missing command.
const char* const kEmptyReply = "01 00 03 00 00 00 03";

// The reply frame decoded; `ok` false when the bytes are not one well-formed frame.
struct Reply {
  // True only when the input is exactly one frame and DecodeReplyFrame reports no error. header
  // and list are filled even when it is false, so check ok before reading them.
  bool ok = false;
  Bytes header;
  DataElementList list;
};

// One reply frame with nothing after it.
Reply Decode(const Bytes& frame) {
  Reply r;
  // Comparing EcrFrameLength with the whole size rejects both trailing bytes and truncated input.
  // DecodeReplyFrame returns an error value, so its negation means success.
  r.ok = EcrFrameLength(frame) == frame.size() && !DecodeReplyFrame(frame, r.list);
  // Packs version, class and command into one Bytes so a single comparison checks all three. A
  // good trade reply has {0, 0, 0}.
  r.header = {r.list.EcrVersion, r.list.EcrClass, r.list.EcrCommand};
  return r;
}

class BridgeTest : public SeededForecourtTest {
 protected:
  void SetUp() override {
    SeededForecourtTest::SetUp();
    // If the seeded fixture already failed fatally, stop here. Otherwise the copy below would run
    // against a fixture that was never prepared.
    if (HasFatalFailure()) return;
    // The bridge reads its database password from pgpass.conf beside its executable.
    exe = dir.File("RovOvuConn");
    // copy_file fails if the target exists. ProductionBridgeTest therefore copies its build under
    // another name in the same folder rather than overwriting this one.
    std::filesystem::copy_file(ROVOVU_EXE, exe);
  }
  void StartBridge() {
    // The port is only free at the moment of asking, so it is picked just before the bridge is
    // started on it.
    port = FreeTcpPort();
    bridge = std::make_unique<ChildProcess>(exe, std::vector<std::string>{"-bind", "127.0.0.1", "-port",
                                                                          std::to_string(port)});
    // Exchange must not run before this line is logged, because the port is not accepting yet. An
    // ASSERT here only returns from StartBridge, so the calling test carries on after a failure.
    ASSERT_TRUE(bridge->WaitForStderr("Bridge Server Listening")) << bridge->Stderr();
  }
  // Sends one request and reads until the bridge closes the connection.
  Bytes Exchange(const Bytes& request) const { return ExchangeWithBridge(port, request); }
  Reply Trade() { return Decode(Exchange(HexBytes(kWorkedTradeRequest))); }

  // The executable StartBridge launches. ProductionBridgeTest::SetUp points it at the production
  // copy before any test starts the bridge.
  std::string exe;
  int port = 0;
  std::unique_ptr<ChildProcess> bridge;
};

// A seeded trade reply holds 33 elements: 30 sale blocks, newest first, then a count and the
// response code and message. An ASSERT failing in here returns only from this helper, not from the
// calling test.
void ExpectFullTrade(const Reply& r) {
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.header, (Bytes{0, 0, 0}));
  ASSERT_EQ(r.list.Elements.size(), 33u);
  EXPECT_EQ(r.list.Elements[0].Tag, "CC1B");
  EXPECT_EQ(Hex(r.list.Elements[0].Raw), Hex(HexBytes(kWorkedBlockHex)));
  // Each block is parsed as TLV on its own, and the sale ids must count down by one: block 0 holds
  // 417 and block 29 holds 388.
  for (int i = 0; i < 30; ++i) {
    DataElementList inner;
    ByteReader reader(r.list.Elements[i].Raw);
    TlvParse(reader, inner);
    EXPECT_EQ(inner.GetValueFromStart(kSaleId), std::to_string(417 - i));
  }
  EXPECT_EQ(r.list.Elements[30].Tag, "CC1C");
  // The count element equals the 30 blocks above it.
  EXPECT_EQ(r.list.Elements[30].Value, "30");
  EXPECT_EQ(r.list.Elements[31].Value, "000");
  EXPECT_EQ(r.list.Elements[32].Value, "OK");
}

TEST_F(BridgeTest, TradeInVersion1AndVersion2GivesTheSameReply) {
  StartBridge();
  const Bytes v1 = Exchange(HexBytes(kWorkedTradeRequest));
  ExpectFullTrade(Decode(v1));
  // The second sale block, byte for byte from the fixture row 416 (AI-92, paid in cash).
  EXPECT_EQ(Hex(Decode(v1).list.Elements[1].Raw),
            Hex(HexBytes("CC10 03 343136 CC11 0A 323031392D30332D3133 CC13 06 000000079659 CC14 01 32 "
                         "CC15 02 3131 CC16 06 000000334700 CC17 06 000000002380 CC1A 01 31")));
  EXPECT_NE(bridge->Stderr().find("Operation VEM -> 00000001[]  v :"), std::string::npos) << bridge->Stderr();

  // The same operation, command and terminal as the worked request, enciphered by the key tool
  // with the test key file under key indices 7, 7 and 9.
  const Bytes tlv = Tlv({{kOperation, "VEM"}, {kCommand, "trade"}, {kTerminalId, "00000001"}});
  const RunResult enc = RunToEnd(ROVOVU_KEYTOOL, {"encipher", "--key-file", ROVOVU_TEST_KEY_FILE, "7", "7", "9",
                                                  Hex(tlv)});
  ASSERT_EQ(enc.status, 0) << enc.err;
  const Bytes v2 = Exchange(EncodeEcrFrame(2, HexBytes(enc.out)));
  // Identical reply bytes show that the version-2 request decodes to the same elements and that
  // the reply does not depend on the request version.
  EXPECT_EQ(Hex(v2), Hex(v1));
}

TEST_F(BridgeTest, SalesTableStatesGiveTheirResponseCodes) {
  StartBridge();
  // With the payment row of one sale missing, the whole trade fails with 376 rather than leaving
  // that sale out.
  ASSERT_EQ(ErrText(cluster.Exec("DELETE FROM ssf_addin_payments_data WHERE pay_sale_id = 401")), "");
  Reply r = Trade();
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.list.Elements.size(), 2u);
  EXPECT_EQ(r.list.Elements[0].Value, "376");
  EXPECT_EQ(r.list.Elements[1].Value, "Fusion Database Error");

  // With both tables emptied, there is no sale at all, which gives 375 and the text below.
  ASSERT_EQ(ErrText(cluster.Exec("DELETE FROM ssf_addin_payments_data; DELETE FROM ssf_pump_sales")), "");
  r = Trade();
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.list.Elements.size(), 2u);
  EXPECT_EQ(r.list.Elements[0].Value, "375");
  EXPECT_EQ(Hex(r.list.Elements[1].Raw), Hex(ToBytes("Pump мэдээлэл олдсонгүй")));
  // The text is 23 characters but 40 bytes, so each of its 17 Cyrillic letters must arrive as two
  // bytes.
  EXPECT_EQ(r.list.Elements[1].Raw.size(), 40u);
}

TEST_F(BridgeTest, RejectedAndUnroutedRequests) {
  StartBridge();
  Bytes badLrc = HexBytes(kWorkedTradeRequest);
  badLrc.back() ^= 0x01;
  Bytes badStart = HexBytes(kWorkedTradeRequest);
  badStart[0] = 0x02;
  const Bytes shortFrame = V1(1, Tlv({{kOperation, "VEM"}, {kCommand, "trade"}}));  // 21 bytes
  const Bytes trade = Tlv({{kOperation, "VEM"}, {kCommand, "trade"}, {kTerminalId, "00000001"}});
  Bytes oneBytePayload = EncodeEcrFrame(1, {0x01});
  // Unlike the 21-byte short frame, this one gets past the frame checks and fails later, during
  // TLV parsing.
  oneBytePayload.resize(23, 0x00);
  Bytes version3 = V1(1, trade);
  // Byte 3 of the frame holds the version, so this turns a valid version-1 frame into version 3.
  version3[3] = 3;

  struct Case {
    const char* name;
    Bytes request;
    std::string reply;    // hex; empty: no reply at all
    const char* logLine;  // what the bridge reports for it
  };
  // An empty reply means the bridge closes the connection without writing anything. HexBytes("")
  // then gives the empty expected value.
  const std::vector<Case> cases = {
      {"bad LRC", badLrc, "", "Processing Connection Request Error Protocol Problem"},
      {"bad start byte", badStart, "", "Processing Connection Request Error Protocol Problem"},
      {"short frame", shortFrame, "", "Processing Connection Request Error Protocol Problem"},
      {"version 3", version3, "", "Processing Connection Request Error Protocol Problem"},
      {"one-byte payload", oneBytePayload, "", "Debug Error parse TLV EOF"},
      {"class 2", V1(2, trade), "", "Debug ECR Class Invalid 02"},
      {"lower-case operation",
       V1(1, Tlv({{kOperation, "vem"}, {kCommand, "trade"}, {kTerminalId, "00000001"}})), "",
       "Invalid Operation [vem]"},
      {"no operation",
       V1(1, Tlv({{kCommand, "trade"}, {kTerminalId, "00000001"}, {kTerminalId, "00000001"}})), "",
       "Invalid Operation []"},
      {"unknown command",
       V1(1, Tlv({{kOperation, "VEM"}, {kCommand, "TRADE"}, {kTerminalId, "00000001"}})), kEmptyReply,
       "Oil Operation Invalid Command [TRADE]"},
      {"no command",
       V1(1, Tlv({{kOperation, "VEM"}, {kTerminalId, "00000001"}, {kTerminalId, "00000001"}})), kEmptyReply,
       "Oil Operation Invalid Command []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases log the same line, so the search starts at the stderr length recorded before
    // this request. That way an earlier case's line cannot satisfy this one.
    const std::size_t logBefore = bridge->Stderr().size();
    EXPECT_EQ(Hex(Exchange(c.request)), Hex(HexBytes(c.reply)));
    // WaitForStderr searches the whole stderr. It only waits for the line to appear once; the find
    // on the next line does the per-case check.
    ASSERT_TRUE(bridge->WaitForStderr(c.logLine, std::chrono::seconds(5)));
    EXPECT_NE(bridge->Stderr().find(c.logLine, logBefore), std::string::npos) << bridge->Stderr().substr(logBefore);
  }
  // A peer that closes without sending.
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    // Connecting and closing at once gives the bridge a connection whose first read meets EOF.
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    s.close();
  }
  EXPECT_TRUE(bridge->WaitForStderr("Error reading: EOF", std::chrono::seconds(5))) << bridge->Stderr();
  // Still serving.
  ExpectFullTrade(Trade());
}

TEST_F(BridgeTest, SetflowOutsideProductionAnswersOkAndChangesNothing) {
  StartBridge();
  // The whole payments table, flattened into one string ordered by sale id, so that any changed
  // row shows up in a single comparison.
  const std::string before = cluster.Value("SELECT string_agg(concat_ws('|', pay_sale_id, pay_payment_type, "
                                           "last_modified_date, pay_payment_info), ';' ORDER BY pay_sale_id) "
                                           "FROM ssf_addin_payments_data");
  const Reply r = Decode(Exchange(
      V1(1, Tlv({{kOperation, "VEM"}, {kCommand, "SETFLOW"}, {kSaleId, "417"}, {kTerminalId, "00000001"}}))));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.list.Elements.size(), 2u);
  EXPECT_EQ(r.list.Elements[0].Value, "000");
  EXPECT_EQ(r.list.Elements[1].Value, "OK");
  EXPECT_EQ(cluster.Value("SELECT string_agg(concat_ws('|', pay_sale_id, pay_payment_type, "
                          "last_modified_date, pay_payment_info), ';' ORDER BY pay_sale_id) "
                          "FROM ssf_addin_payments_data"),
            before);
}

TEST_F(BridgeTest, DatabaseDownAtStartIsServedOnceItComesUp) {
  // The database is stopped before the bridge starts, so the bridge's start-up ping fails.
  ASSERT_EQ(ErrText(cluster.Stop()), "");
  StartBridge();
  EXPECT_TRUE(bridge->WaitForStderr("ERROR DB PING error ")) << bridge->Stderr();
  Reply r = Trade();
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.list.Elements.size(), 2u);
  // While the database is down, the trade is answered with 376 rather than the connection being
  // dropped.
  EXPECT_EQ(r.list.Elements[0].Value, "376");
  EXPECT_NE(bridge->Stderr().find("Get Pump Error"), std::string::npos);

  ASSERT_EQ(ErrText(cluster.Start()), "");
  // After the database comes back, a full trade succeeds without restarting the bridge.
  ExpectFullTrade(Trade());
  EXPECT_TRUE(bridge->Running());
}

TEST_F(BridgeTest, DatabaseRestartWhileRunningDoesNotFailTheNextTrade) {
  StartBridge();
  // Several pooled connections, all of them cut by the restart.
  std::vector<std::thread> ecrs;
  // Five trades at once make the bridge open several database connections. Each thread writes
  // nothing shared; it only checks its own reply.
  for (int i = 0; i < 5; ++i) ecrs.emplace_back([&] { ExpectFullTrade(Trade()); });
  for (auto& t : ecrs) t.join();
  ASSERT_EQ(ErrText(cluster.Restart()), "");
  // Two trades in a row after the restart, so that any dead pooled connection reused by either one
  // would show as a failure.
  ExpectFullTrade(Trade());
  ExpectFullTrade(Trade());
}

TEST_F(BridgeTest, FiftyEcrsAtOnceEachGetTheirOwnReply) {
  StartBridge();
  std::vector<Bytes> replies(50);
  std::vector<std::thread> ecrs;
  for (int i = 0; i < 50; ++i)
    ecrs.emplace_back([&, i] {
      const std::string terminal = Sprintf("%08d", i);
      const char* cmd = i % 2 ? "SETFLOW" : "trade";
      replies[i] = Exchange(V1(1, Tlv({{kOperation, "VEM"}, {kCommand, cmd}, {kTerminalId, terminal}})));
    });
  for (auto& t : ecrs) t.join();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const Reply r = Decode(replies[i]);
    if (i % 2) {
      ASSERT_TRUE(r.ok);
      ASSERT_EQ(r.list.Elements.size(), 2u);
      EXPECT_EQ(r.list.Elements[0].Value, "000");
    } else {
      ExpectFullTrade(r);
    }
  }
  // Every one of the 50 distinct terminal ids must appear in the operation log.
  for (int i = 0; i < 50; ++i)
    EXPECT_NE(bridge->Stderr().find(Sprintf("Operation VEM -> %08d[]", i)), std::string::npos);
}

// Trades waiting on a locked sales table hold up only themselves: other ECRs are still
// accepted and answered at once, and the waiting trades get their sales once the lock goes.
TEST_F(BridgeTest, TradesWaitingOnALockedTableHoldUpNoOtherEcr) {
  StartBridge();
  const auto waitingOnLock = [&] {
    // Counts the bridge's database sessions, picked out by their application name, that are
    // currently blocked on a lock.
    return std::stoi(cluster.Value("SELECT count(*) FROM pg_stat_activity "
                                   "WHERE application_name = 'RovOvuConn' AND wait_event_type = 'Lock'"));
  };
  const auto untilWaiting = [&](int n) {
    // Polls up to 500 times at 10 ms, about 5 s in all, until at least n sessions wait. It then
    // returns the count at that moment.
    for (int i = 0; i < 500 && waitingOnLock() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return waitingOnLock();
  };
  // The sales table stays locked for as long as holder keeps its connection.
  pg::ConnPtr holder = LockSalesTable();

  std::vector<Reply> trades(2);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&, i] { trades[i] = Trade(); });
    // Each trade is started only after the previous one is seen blocked. That way the expected
    // count grows exactly 1, then 2.
    EXPECT_EQ(untilWaiting(i + 1), i + 1) << bridge->Stderr();
  }
  const Bytes unknown = V1(1, Tlv({{kOperation, "VEM"}, {kCommand, "TRADE"}, {kTerminalId, "00000002"}}));
  // An unknown command needs no database. Each answer arriving in under a second shows that
  // accepting and answering other ECRs is not held behind the two blocked trades.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Hex(Exchange(unknown)), Hex(HexBytes(kEmptyReply)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  EXPECT_EQ(waitingOnLock(), 2) << "the trades were answered before the lock went";

  // Dropping the holder's connection releases the lock, so both waiting trades can finish and be
  // joined.
  holder.reset();
  for (auto& t : waiting) t.join();
  for (const Reply& r : trades) ExpectFullTrade(r);
}

}  // namespace

// The production build: SETFLOW marks the sale through the ssfdbuser account.
class ProductionBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The base SetUp has already copied the non-production build; exe is now switched to the
    // production copy, which StartBridge launches.
    exe = dir.File("RovOvuConnProd");
    std::filesystem::copy_file(ROVOVU_PROD_EXE, exe);
  }
  Reply Setflow(const std::string& saleID) {
    return Decode(Exchange(
        V1(1, Tlv({{kOperation, "VEM"}, {kCommand, "SETFLOW"}, {kSaleId, saleID}, {kTerminalId, "00000001"}}))));
  }
  std::string Marking() {
    // concat_ws skips NULL columns, so an unmarked row gives a shorter string than a marked one.
    return cluster.Value("SELECT concat_ws('|', pay_payment_type, last_modified_date, pay_payment_info) "
                         "FROM ssf_addin_payments_data WHERE pay_sale_id = 417");
  }
};

TEST_F(ProductionBridgeTest, SetflowMarksTheSaleOnceAndTradeShowsIt) {
  StartBridge();
  Reply r = Setflow("417");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.list.Elements.size(), 2u);
  EXPECT_EQ(r.list.Elements[0].Value, "000");
  EXPECT_EQ(r.list.Elements[1].Value, "OK");
  const std::string marked = Marking();
  // The marking has the length of the 23-character sample. Its prefix and suffix are checked,
  // which leaves the 14-character timestamp at positions 4 to 17 unchecked.
  ASSERT_EQ(marked.size(), std::string("POS|20190314102030|EPOS").size()) << marked;
  EXPECT_EQ(marked.substr(0, 4), "POS|");
  EXPECT_EQ(marked.substr(18), "|EPOS");

  r = Trade();
  ASSERT_TRUE(r.ok);
  DataElementList inner;
  ByteReader reader(r.list.Elements.at(0).Raw);
  TlvParse(reader, inner);
  // The first block of the next trade carries the uploaded flag, showing that trade reads the
  // marking SETFLOW wrote.
  EXPECT_EQ(inner.GetValueFromStart(kUploaded), "1");

  // A second SETFLOW changes nothing and still answers 000.
  ASSERT_EQ(ErrText(cluster.Exec("UPDATE ssf_addin_payments_data SET last_modified_date = '20190101000000' "
                                 "WHERE pay_sale_id = 417")),
            "");
  // The date was reset to an old value first. If this second SETFLOW marked the sale again,
  // Marking would show a new date instead of the old one.
  r = Setflow("417");
  EXPECT_EQ(r.list.GetValueFromStart(kResponseCode), "000");
  EXPECT_EQ(Marking(), "POS|20190101000000|EPOS");

  // A sale id that is not a number gives 375 rather than 000.
  r = Setflow("41x");
  EXPECT_EQ(r.list.GetValueFromStart(kResponseCode), "375");
  EXPECT_EQ(r.list.GetValueFromStart(kResponseMessage), "OIL Set Pay Fail");
}

TEST_F(ProductionBridgeTest, TwentyConcurrentSetflowsForOneSaleMarkItOnce) {
  // Called before the bridge starts. After twenty concurrent SETFLOWs, the test then expects
  // exactly one row in marking_log.
  ASSERT_EQ(ErrText(cluster.LogMarkings()), "");
  StartBridge();
  std::vector<Reply> replies(20);
  std::vector<std::thread> ecrs;
  // Each thread is given its own element of replies by reference, so the threads write to distinct
  // objects.
  for (auto& reply : replies) ecrs.emplace_back([&] { reply = Setflow("417"); });
  for (auto& t : ecrs) t.join();
  for (const Reply& r : replies) {
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.list.GetValueFromStart(kResponseCode), "000");
  }
  EXPECT_EQ(cluster.Value("SELECT count(*) FROM marking_log"), "1");
  EXPECT_EQ(cluster.Value("SELECT count(*) FROM ssf_addin_payments_data WHERE pay_payment_info = 'EPOS' "
                          "AND pay_sale_id = 417"),
            "1");
}
