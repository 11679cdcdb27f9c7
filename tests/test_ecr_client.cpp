// ecr-client as a process against the real bridge and a throwaway forecourt database:
// the sales table, JSON and hex output, SETFLOW marking, level-2 requests, exit statuses.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "build_settings.h"
#include "pg_cluster.h"
#include "test_process.h"

namespace {

using asio::ip::tcp;

// The client executable that every test here runs, fixed at build time.
const std::string kClient = ECR_CLIENT_EXE;

using Bridge = BridgeWithDatabase;

// One development bridge and one production-run-mode bridge over the fixture forecourt.
class EcrClientTest : public ::testing::Test {
 protected:
  // Runs once for the suite: starts the throwaway database, seeds it from the forecourt fixture
  // and starts two bridges on it. A failed ASSERT here only returns from this function, so
  // pointers not yet set stay null and SetUp then skips each test. The database is seeded once, so
  // a sale that one test marks stays marked for every later test.
  static void SetUpTestSuite() {
    db_ = new PgCluster(std::stoi(std::string(glDbPort)));
    ASSERT_EQ(db_->InitError(), "");
    const Err started = db_->Start();
    ASSERT_FALSE(started) << "database on port " << glDbPort << ": " << ErrText(started);
    const Err seeded = db_->Seed(ForecourtFixturePath());
    ASSERT_FALSE(seeded) << ErrText(seeded);
    // Both bridges share one database; they differ only in their executable, a development build
    // and a production-run-mode build.
    dev_ = new Bridge(*db_, ROVOVU_EXE);
    prod_ = new Bridge(*db_, ROVOVU_PROD_EXE);
    ASSERT_TRUE(dev_->Ready()) << dev_->Log();
    ASSERT_TRUE(prod_->Ready()) << prod_->Log();
  }
  // Bridges are deleted before the database, so they stop while their server is still up; deleting
  // a null pointer does nothing.
  static void TearDownTestSuite() {
    delete dev_;
    delete prod_;
    delete db_;
  }
  // Skips each test when SetUpTestSuite stopped early, rather than letting it dereference a null
  // bridge.
  void SetUp() override {
    if (!dev_ || !prod_ || !dev_->Ready() || !prod_->Ready()) GTEST_SKIP() << "suite set-up failed";
  }

  // Puts --port and the bridge's port ahead of the test's own arguments; the vector is taken by
  // value so it can be changed here.
  static RunResult Client(const Bridge& bridge, std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(bridge.Port())});
    return RunToEnd(kClient, args);
  }

  static PgCluster* db_;
  static Bridge* dev_;
  static Bridge* prod_;
};
PgCluster* EcrClientTest::db_ = nullptr;
Bridge* EcrClientTest::dev_ = nullptr;
Bridge* EcrClientTest::prod_ = nullptr;

// A blank line in the text becomes an empty string, which ParseTable uses as the end of the table;
// a final newline adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Splits on any run of whitespace, so a cell is one word only while it has no spaces, as with
// "2019-03-14".
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The table rows keyed by sale id, each as its cells.
struct SalesTable {
  std::string header;
  std::vector<std::string> rows;
  // Returns the cells of the first row whose first word is the sale id, or an empty vector when
  // none matches, which callers treat as "missing".
  std::vector<std::string> Row(const std::string& saleID) const {
    for (const std::string& r : rows)
      if (!Words(r).empty() && Words(r)[0] == saleID) return Words(r);
    return {};
  }
};

// The table starts at a line beginning with "Sale " and ends at the next empty line; lines outside
// it are ignored. Rows are kept as raw text so their column alignment can be checked.
SalesTable ParseTable(const std::string& out) {
  SalesTable t;
  bool in = false;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("Sale ", 0) == 0) {
      t.header = line;
      in = true;
    } else if (in && line.empty()) {
      in = false;
    } else if (in) {
      t.rows.push_back(line);
    }
  }
  return t;
}

TEST_F(EcrClientTest, TradeShowsTheNewestSalesAsAnAlignedTable) {
  const RunResult r = Client(*dev_, {"trade"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Response: 000 OK\n"), std::string::npos) << r.out;
  const SalesTable t = ParseTable(r.out);
  EXPECT_EQ(Words(t.header),
            (std::vector<std::string>{"Sale", "Date", "Grade", "Product", "Volume", "Price", "Money", "Paid"}));
  // Thirty rows, newest first: 417 down to 388 is 417 − 388 + 1 = 30 sales.
  ASSERT_EQ(t.rows.size(), 30u) << r.out;
  EXPECT_NE(r.out.find("\n30 sales\n"), std::string::npos);
  EXPECT_EQ(Words(t.rows.front())[0], "417");
  EXPECT_EQ(Words(t.rows.back())[0], "388");
  // Amounts in readable units: money and price with two decimals, litres with three.
  EXPECT_EQ(t.Row("417"), (std::vector<std::string>{"417", "2019-03-14", "3", "12", "10.000", "25.00", "250.00", "no"}));
  // Money is volume times price rounded to cents: 33.470 × 23.80 = 796.586, shown as 796.59.
  EXPECT_EQ(t.Row("416"), (std::vector<std::string>{"416", "2019-03-13", "2", "11", "33.470", "23.80", "796.59", "yes"}));
  EXPECT_EQ(t.Row("394"), (std::vector<std::string>{"394", "2019-03-13", "2", "11", "56.330", "23.80", "1340.65", "yes"}));
  // Right-aligned number columns end where their heading ends.
  for (const char* heading : {"Volume", "Money"}) {
    // end is the column just past the heading. If "Volume" starts at column 40, end is 46, so
    // row[45] must be the value's last character and row[46] a space.
    const std::size_t end = t.header.find(heading) + std::string(heading).size();
    for (const std::string& row : t.rows) {
      ASSERT_GE(row.size(), end) << row;
      EXPECT_NE(row[end - 1], ' ') << heading << " misaligned in: " << row;
      EXPECT_EQ(row[end], ' ') << heading << " misaligned in: " << row;
    }
  }
}

TEST_F(EcrClientTest, JsonOutputCarriesTheDecodedReplyAndBothFrames) {
  const RunResult r = Client(*dev_, {"--json", "--hex", "trade"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["response_code"], "000");
  EXPECT_EQ(j["response_msg"], "OK");
  // The sales entries hold the bridge's raw values ("250", "10"), not the client's two- and
  // three-decimal renderings used in the table.
  ASSERT_EQ(j["sales"].size(), 30u);
  // The bridge's own renderings of the nested elements, keyed by their dictionary keys.
  EXPECT_EQ(j["sales"][0], nlohmann::json({{"flowNo", "417"}, {"bussDate", "2019-03-14"}, {"money", "250"},
                                           {"oilCode", "3"}, {"oilName", "12"}, {"qty", "10"},
                                           {"price", "25"}, {"flagUploaded", "0"}}));
  const auto& elements = j["elements"];
  // Thirty sale elements come first, then the count element (value "30") at index 30 and the
  // response code at 31.
  ASSERT_EQ(elements.size(), 33u);
  EXPECT_EQ(elements[30]["tag"], "CC1C");
  EXPECT_EQ(elements[30]["value"], "30");
  EXPECT_EQ(elements[31]["name"], "response_code");
  // Reply header bytes are 0; the frame ends with the response pair and the LRC.
  const std::string reply = j["reply_hex"];
  // Each byte is two hex characters. The last 24 characters are 12 bytes: the check covers the
  // first 11, the response pair, and leaves the final byte, the LRC, out.
  ASSERT_GT(reply.size(), 24u);
  EXPECT_EQ(reply.substr(0, 2), "01");
  EXPECT_EQ(reply.substr(6, 6), "000000");
  EXPECT_EQ(reply.substr(reply.size() - 24, 22), "DB2703303030D603024F4B");
  EXPECT_EQ(j["request_hex"].get<std::string>().substr(0, 12), "010029010101") << "version 1, class 1, command 1";
}

TEST_F(EcrClientTest, ElementsFromTheCommandLineGiveTheExactFrame) {
  // The canonical version-1 trade request: class 1, command 1, DBA7 VEM, CC00 trade, DB29.
  const RunResult r = Client(*dev_, {"--json", "--hex", "--bare", "DBA7=VEM", "CC00=hex:7472616465", "db29=00000001"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["request_hex"],
            "01001C010101DBA70356454DCC00057472616465DB2908303030303030303168");
}

TEST_F(EcrClientTest, HeaderOptionsAndElementsReachTheBridge) {
  // The header options and the D701 element reach the bridge and show up together in one line of
  // its log.
  const RunResult r = Client(*dev_, {"--terminal", "T-000042", "--reader", "SN77", "--model", "X990",
                                     "D701=2.5", "trade"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = dev_->Log();
  EXPECT_NE(log.find("Operation VEM -> T-000042[SN77] ecr-client v2.5 :X990"), std::string::npos) << log;
}

TEST_F(EcrClientTest, HexShowsBothFrames) {
  // The dump lists 16 bytes a row with an ASCII column in which unprintable bytes show as dots;
  // the 18-byte reply takes a second row for its last 2 bytes.
  const RunResult r = Client(*dev_, {"--hex", "SETFLOW", "405"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Request frame ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|ient...SETFLOW..|"), std::string::npos) << r.out;
  // The reply of a development bridge: DB27 000, D603 OK, header bytes 0.
  EXPECT_NE(r.out.find("Reply frame (18 bytes):\n"
                       "00000000  01 00 0e 00 00 00 db 27  03 30 30 30 d6 03 02 4f  |.......'.000...O|\n"
                       "00000010  4b 12                                             |K.|\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Response: 000 OK"), std::string::npos);
}

TEST_F(EcrClientTest, SetflowMarksTheSaleOnlyInProduction) {
  // Gives the Paid cell, the row's last, or "missing:" plus the client's output so a failed lookup
  // explains itself in the message.
  const auto paid = [&](const Bridge& b, const std::string& sale) {
    const RunResult t = Client(b, {"trade"});
    const std::vector<std::string> row = ParseTable(t.out).Row(sale);
    return row.empty() ? std::string("missing:") + t.out + t.err : row.back();
  };
  // Checked through the production bridge first, so the later "yes" is known to be a change.
  ASSERT_EQ(paid(*prod_, "415"), "no");

  // A development bridge answers 000 and leaves the database alone.
  RunResult r = Client(*dev_, {"SETFLOW", "415"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The development bridge answers 000 yet its payment record for the sale stays empty.
  EXPECT_EQ(db_->Value("SELECT pay_payment_info FROM ssf_addin_payments_data WHERE pay_sale_id = 415"), "");
  EXPECT_EQ(paid(*dev_, "415"), "no");

  r = Client(*prod_, {"SETFLOW", "415"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Response: 000 OK"), std::string::npos);
  // Payment type and info are read joined with '/', so both columns are checked in one value.
  EXPECT_EQ(db_->Value("SELECT pay_payment_type || '/' || pay_payment_info FROM ssf_addin_payments_data "
                       "WHERE pay_sale_id = 415"),
            "POS/EPOS");
  EXPECT_EQ(paid(*prod_, "415"), "yes");
  EXPECT_EQ(paid(*prod_, "414"), "no") << "only the named sale is marked";
}

TEST_F(EcrClientTest, LevelTwoRequestsAreDecipheredByTheBridge) {
  // Key indices include the byte extremes 0 and 255 and one index repeated three times.
  for (const char* indices : {"1,2,3", "0,128,255", "7,7,7"}) {
    const RunResult r = Client(*dev_, {"--version", "2", "--key-file", ROVOVU_TEST_KEY_FILE, "--key-indices",
                                       indices, "trade"});
    ASSERT_EQ(r.status, 0) << indices << ": " << r.err;
    EXPECT_EQ(ParseTable(r.out).Row("417").size(), 8u) << r.out;
  }
  EXPECT_NE(dev_->Log().find("ECR Version 2 Processing"), std::string::npos);

  // Under a key table the bridge does not hold, the payload deciphers to noise: no reply.
  TempDir dir;
  std::string table;
  for (int k = 0; k < 256; ++k) table += std::string(30, '5') + fmt::format("{:02x}\n", k);
  dir.Write("other.table", table);
  const RunResult r = Client(*dev_, {"--version", "2", "--table", dir.File("other.table"), "trade"});
  // Status 3 is the client's "no reply" status, as in the exit-status cases below.
  EXPECT_EQ(r.status, 3) << r.out << r.err;
}

// A loopback peer that accepts one connection and then behaves as told.
class FakeBridge {
 public:
  enum class Mode { Silent, Garbage, BadLrc };
  // Binding port 0 lets the system choose a free port. The thread accepts a single connection and
  // reads the request once before it answers as its mode says; Silent writes nothing.
  explicit FakeBridge(Mode mode) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, mode] {
      asio::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::uint8_t buf[1024];
      s.read_some(asio::buffer(buf), ec);
      if (mode == Mode::Garbage) asio::write(s, asio::buffer(std::string("HTTP/1.0 400 Bad Request\r\n\r\n")), ec);
      if (mode == Mode::BadLrc) {
        // A seven-byte frame whose last byte, 04, differs from the LRC the client computes, 03.
        const std::uint8_t frame[] = {0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04};
        asio::write(s, asio::buffer(frame), ec);
      }
      // Hold the connection until the client goes away.
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
  }
  // Closes the acceptor, then joins the thread, which ends once the client drops its connection
  // and the read loop sees an error.
  ~FakeBridge() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_F(EcrClientTest, ExitStatusTellsWhatHappened) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* stderrText;
  };
  // All cases run against the production bridge. Status 0 means code 000, 1 means another code or
  // no code at all, and 3 means no reply.
  const std::vector<Case> cases = {
      {"response code 000", {"trade"}, 0, ""},
      {"response code 375: sale id not a number", {"SETFLOW", "12a"}, 1, "response code 375: OIL Set Pay Fail"},
      {"unknown command: reply without response code", {"CC00=Trade"}, 1, "no response code"},
      {"request refused (class 2): no reply", {"--class", "02", "trade"}, 3, "no reply: "},
      {"request too short: no reply", {"--bare", "DBA7=VEM"}, 3, "refuses frames under 23"},
  };
  for (const Case& c : cases) {
    const RunResult r = Client(*prod_, c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.stderrText), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(EcrClientPeers, TimeOutRefusedAndMalformedReplies) {
  struct Case {
    const char* what;
    std::optional<FakeBridge::Mode> mode;  // none: nothing listens
    int status;
    const char* stderrText;
  };
  const std::vector<Case> cases = {
      {"silent peer", FakeBridge::Mode::Silent, 4, "time-out: no complete reply from 127.0.0.1:"},
      {"nothing listening", std::nullopt, 5, "cannot connect to 127.0.0.1:"},
      {"not a frame", FakeBridge::Mode::Garbage, 6, "malformed reply: the answer does not start with 0x01"},
      {"wrong LRC", FakeBridge::Mode::BadLrc, 6, "LRC mismatch: received 04, computed 03"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<FakeBridge> peer;
    // With no mode, the test dials a free port that nothing listens on, which gives the
    // refused-connection status 5.
    std::string port = std::to_string(FreeTcpPort());
    if (c.mode) {
      peer = std::make_unique<FakeBridge>(*c.mode);
      port = peer->Port();
    }
    // The client's own time-out is half a second; the 20-second limit bounds the whole process
    // run.
    const RunResult r = RunToEnd(kClient, {"--port", port, "--timeout", "0.5", "trade"}, std::chrono::seconds(20));
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.stderrText), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(EcrClientCommandLine, MistakesAreRefusedInPlainWords) {
  struct Case {
    std::vector<std::string> args;
    const char* stderrText;
  };
  // The 256-byte value is one byte over the 255 limit. Every mistake in this table must end with
  // status 2.
  const std::vector<Case> cases = {
      {{}, "nothing to send"},
      {{"SETFLOW"}, "SETFLOW needs the sale id"},
      {{"CC0=trade"}, "the tag must be four hex digits"},
      {{"CC00=hex:7G"}, "not a hex digit"},
      {{"CC00=" + std::string(256, 'x')}, "at most 255 bytes"},
      {{"tarde"}, "unknown request 'tarde'"},
      {{"--version", "2", "trade"}, "version 2 needs the key table"},
      {{"--version", "2", "--key-file", "/nonexistent/keys", "trade"}, "cannot read /nonexistent/keys"},
      {{"--key-indices", "1,2", "trade"}, "three indices"},
      {{"--key-indices", "1,2,256", "trade"}, "key index '256' is not a byte value"},
      {{"--timeout", "0", "trade"}, "time-out must be a number of seconds"},
      {{"--port"}, "option --port needs a value"},
      {{"--frobnicate", "trade"}, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunToEnd(kClient, c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.stderrText), std::string::npos) << r.err;
  }
}

}  // namespace
