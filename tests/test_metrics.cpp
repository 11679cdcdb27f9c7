// The operator metrics endpoint over real HTTP on the real bridge against a throwaway
// forecourt database: counts after a known mix of requests, /healthz as the database stops
// and starts, the endpoint absent unless configured, addresses that cannot be bound, and
// the bounds of its HTTP server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio.hpp>
#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "build_settings.h"
#include "protocol/frames.h"
#include "protocol/tlv.h"
#include "pg_cluster.h"
#include "seeded_forecourt.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// --- ECR requests ----------------------------------------------------------------------

Bytes Request(std::uint8_t cls, const std::vector<std::pair<std::string, std::string>>& elements) {
  // The payload opens with the class byte and a 0x01 byte; each element then adds two tag bytes
  // parsed from the four hex digits of its tag, one length byte and the value bytes. For example,
  // tag "DBA7" with value "VEM" adds 0xDB, 0xA7, 0x03, 'V', 'E', 'M'. Each value is expected to
  // fit in that single length byte.
  Bytes payload = {cls, 0x01};
  for (const auto& [tag, value] : elements) {
    payload.push_back(static_cast<std::uint8_t>(std::stoi(tag.substr(0, 2), nullptr, 16)));
    payload.push_back(static_cast<std::uint8_t>(std::stoi(tag.substr(2, 2), nullptr, 16)));
    payload.push_back(static_cast<std::uint8_t>(value.size()));
    payload.insert(payload.end(), value.begin(), value.end());
  }
  // The finished payload goes to EncodeEcrFrame with 1 as its first argument; the frame layout
  // around the payload is built there.
  return EncodeEcrFrame(1, payload);
}

Bytes Vem(const std::string& command, std::uint8_t cls = 1) {
  // The command goes in CC00, sale id 417 in CC10 and "00000001" in DB29. The class defaults to 1;
  // the metrics test passes 2 to get a request refused with the reason "class".
  return Request(cls, {{"DBA7", "VEM"}, {"CC00", command}, {"CC10", "417"}, {"DB29", "00000001"}});
}

// The response code of a reply frame; empty for no reply or a reply without one.
std::string ResponseCode(const Bytes& reply) {
  DataElementList list;
  // A truthy result from DecodeReplyFrame also returns here, so a reply that does not decode gives
  // the same empty code as no reply.
  if (reply.empty() || DecodeReplyFrame(reply, list)) return "";
  // DB27 holds codes such as "000" for success, or "375" and "376" as the tests below expect them.
  return list.GetValueFromStart("DB27");
}

// --- the exposition --------------------------------------------------------------------

// Samples by "name{labels}" as written; `error` names the first line that breaks the text
// format: a sample of a family without HELP and TYPE before it, or a malformed line.
struct Exposition {
  // Each key is the metric name followed by its label block exactly as written, e.g.
  // rovovu_db_errors_total{call="read"}. A key that appears twice keeps the later value.
  std::map<std::string, double> samples;
  std::string error;

  // nullopt for an absent key lets the tests tell a missing sample from a zero one, because
  // EXPECT_EQ compares the optional with the plain value.
  std::optional<double> Get(const std::string& key) const {
    const auto it = samples.find(key);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
};

Exposition ParseExposition(const std::string& text) {
  // Group 1 is the name and group 2 the optional label block, whose quoted values may hold no
  // quote or backslash. Group 3 is the repeated ",label" part, so the value is group 4: digits,
  // dots, signs and exponents, or +Inf. A trailing timestamp or any other extra text stops the
  // match and turns the line into a malformed one.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? )"
      R"((-?[0-9.eE+-]+|\+Inf))");
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
  // Only counter, gauge and histogram are accepted, so a TYPE line naming any other kind falls
  // through to "malformed line".
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  Exposition e;
  // types maps each family to its TYPE and helped holds the families seen with HELP. Neither is
  // ever cleared, so the order is what counts: HELP before TYPE, and TYPE before the first sample
  // of the family.
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) {
      helped.insert(m[1]);
    } else if (std::regex_match(line, m, type)) {
      // Unlike the other checks, this one is recorded even when an error is already set.
      if (!helped.count(m[1])) e.error = "TYPE before HELP: " + line;
      types[m[1]] = m[2];
    } else if (std::regex_match(line, m, sample)) {
      // A suffix is stripped only while the full name has no TYPE of its own and the shorter name
      // does. For example, rovovu_request_duration_seconds_bucket becomes
      // rovovu_request_duration_seconds, which is typed histogram; a name like foo_count with its
      // own TYPE keeps its full name.
      std::string family = m[1];
      for (const char* suffix : {"_bucket", "_sum", "_count"})
        if (!types.count(family) && family.size() > std::strlen(suffix) &&
            family.ends_with(suffix) && types.count(family.substr(0, family.size() - std::strlen(suffix))))
          family = family.substr(0, family.size() - std::strlen(suffix));
      if (!types.count(family) && e.error.empty()) e.error = "sample without TYPE: " + line;
      // Samples are stored even after an error, so a test can still look up values while it
      // reports the format problem.
      e.samples[m[1].str() + m[2].str()] = std::stod(m[4]);
    } else if (e.error.empty()) {
      // A blank line also lands here, since none of the three patterns matches an empty line.
      e.error = "malformed line: " + line;
    }
  }
  // This check runs last, so a missing final newline replaces any earlier error; an empty body
  // fails here as well.
  if (text.empty() || text.back() != '\n') e.error = "text does not end with a newline";
  return e;
}

// --- the bridge ------------------------------------------------------------------------

class MetricsTest : public SeededForecourtTest {
 protected:
  // Starts a copy of `source` beside the password file. `metricsListen` goes into the
  // configuration file as "metrics_listen" unless it is none.
  void StartBridge(std::optional<std::string> metricsListen, const std::string& source = ROVOVU_EXE,
                   int bridgePort = 0) {
    // The copy keeps the source's file name and is made only when it is not there yet. A second
    // start in the same test folder therefore reuses the first copy.
    const std::string exe = dir.File(std::filesystem::path(source).filename().string());
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file(source, exe);
    // A bridgePort of 0 means a fresh free port. A nonzero value lets a test start the bridge on a
    // port it already holds.
    port = bridgePort ? bridgePort : FreeTcpPort();
    // The address is placed into the JSON string without escaping, so callers pass plain host:port
    // text or the invalid forms tested below.
    dir.Write("config.json", metricsListen ? R"({"bind_ip": "127.0.0.1", "metrics_listen": ")" + *metricsListen + "\"}"
                                           : std::string(R"({"bind_ip": "127.0.0.1"})"));
    bridge = std::make_unique<ChildProcess>(
        exe, std::vector<std::string>{"-config", dir.File("config.json"), "-port", std::to_string(port)});
    // Start-up counts as successful only once this stderr line appears; on failure the whole
    // stderr is shown.
    ASSERT_TRUE(bridge->WaitForStderr("Bridge Server Listening")) << bridge->Stderr();
  }
  void StartBridgeWithMetrics(const std::string& source = ROVOVU_EXE) {
    // The port is chosen before the bridge starts, so the configured address and the expected log
    // line name the same port.
    metricsPort = FreeTcpPort();
    StartBridge("127.0.0.1:" + std::to_string(metricsPort), source);
    // The test goes on only when the metrics listener's own line appears too, naming the exact
    // configured address.
    ASSERT_TRUE(bridge->WaitForStderr("Metrics Listening 127.0.0.1:" + std::to_string(metricsPort)))
        << bridge->Stderr();
  }

  tcp::socket Connect(int to) {
    tcp::socket s(io);
    asio::error_code ec;
    // There are up to 100 tries, 50 ms apart, or about five seconds, for a listener that is not
    // yet accepting. The socket is closed after each failed try so the next one starts from a
    // closed socket.
    for (int attempt = 0; attempt < 100; ++attempt) {
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(to)}, ec);
      if (!ec) break;
      s.close();
      std::this_thread::sleep_for(50ms);
    }
    // This uses EXPECT because the function returns a value. After a final failure the socket
    // handed back is the closed one, and the failure is already recorded.
    EXPECT_FALSE(ec) << ec.message();
    timeval tv{30, 0};  // a server that never closes fails the test instead of hanging it
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }
  // Sends one request and reads until the bridge closes the connection.
  Bytes Exchange(const Bytes& request) { return ExchangeWithBridge(port, request); }

  // A loopback port held by a listener of the test, not inherited by the bridge.
  tcp::acceptor TakenPort() {
    // Port 0 lets the kernel choose; asio's acceptor constructor with an endpoint opens, binds and
    // listens, so the port is taken as soon as this returns.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ::fcntl(taken.native_handle(), F_SETFD, FD_CLOEXEC);
    return taken;
  }

  httplib::Result Get(const std::string& path) {
    // A new client on each call means no connection is reused between requests. The 20 s read
    // time-out turns a stalled server into an error result.
    httplib::Client client("127.0.0.1", metricsPort);
    client.set_read_timeout(20s);
    return client.Get(path);
  }
  Exposition Scrape() {
    const httplib::Result r = Get("/metrics");
    // A transport error records a failure and returns an empty Exposition, whose Get yields
    // nullopt for every key, so later checks fail instead of crashing.
    if (!r) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(r.error());
      return {};
    }
    EXPECT_EQ(r->status, 200);
    // The content type must match exactly, including "version=0.0.4".
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4");
    Exposition e = ParseExposition(r->body);
    EXPECT_EQ(e.error, "") << r->body;
    return e;
  }
  // Status and body of /healthz.
  std::pair<int, std::string> Health() {
    const httplib::Result r = Get("/healthz");
    // Status 0 stands for "no HTTP answer", with the client's error text in the place of the body.
    if (!r) return {0, httplib::to_string(r.error())};
    return {r->status, r->body};
  }

  // One io_context backs every socket and acceptor of the fixture. It is never run, because every
  // socket call here is synchronous.
  asio::io_context io;
  int port = 0;
  int metricsPort = 0;
  std::unique_ptr<ChildProcess> bridge;
};

// The labels are built in the order operation, command, code. ParseExposition keys samples by
// their text as written, so another order would not be found.
std::string RequestsKey(const std::string& operation, const std::string& command, const std::string& code) {
  return "rovovu_requests_total{operation=\"" + operation + "\",command=\"" + command + "\",code=\"" + code + "\"}";
}

TEST_F(MetricsTest, CountsAKnownMixOfRequests) {
  // These two timestamps bracket process_start_time_seconds, which is checked at the end with one
  // second of slack on each side.
  const auto startedBefore = std::chrono::system_clock::now();
  StartBridgeWithMetrics();
  const auto startedAfter = std::chrono::system_clock::now();

  const Exposition before = Scrape();
  // The series must be present with value 0 before any request. Get returns nullopt for a missing
  // series, which would not equal 0.0.
  EXPECT_EQ(before.Get(RequestsKey("VEM", "trade", "000")), 0.0);
  EXPECT_EQ(before.Get("rovovu_request_duration_seconds_count"), 0.0);

  // These are three trades and one SETFLOW for sale 417, each answered "000".
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ResponseCode(Exchange(Vem("trade"))), "000");
  EXPECT_EQ(ResponseCode(Exchange(Vem("SETFLOW"))), "000");
  // Flipping the low bit of the last frame byte gives the badLrc case.
  Bytes badLrc = Vem("trade");
  badLrc.back() ^= 0x01;
  Bytes version3 = Vem("trade");
  // Setting byte 3 to 3 gives the version3 case, counted as bad_version.
  version3[3] = 3;
  // This is a frame around a one-byte payload, padded with zero bytes to 23 bytes in all.
  Bytes oneBytePayload = EncodeEcrFrame(1, {0x01});
  oneBytePayload.resize(23, 0x00);
  // By the expected counts below, badLrc and the 30 bytes of 0xAB are bad_frame, class 2 is class,
  // version3 is bad_version, and the padded frame is decode.
  const std::vector<Bytes> refused = {badLrc, Bytes(30, 0xAB), Vem("trade", 2), version3, oneBytePayload};
  // A refused request gets no bytes back: the connection ends with an empty read.
  for (const Bytes& request : refused) EXPECT_EQ(Exchange(request), Bytes{});
  // The upper-case "TRADE" is counted under command "other" with code "none".
  EXPECT_EQ(Exchange(Vem("TRADE")), EncodeEcrFrame(0, {0x00, 0x00}));  // unknown command: empty reply
  // The lower-case operation "vem" is counted under operation "other", command "none" and code
  // "none".
  EXPECT_EQ(Exchange(Request(1, {{"DBA7", "vem"}, {"CC00", "trade"}, {"DB29", "00000001"}})), Bytes{});
  Connect(port).close();  // a peer that sends nothing
  // Waiting for this log line makes sure the read error is counted before the scrape.
  ASSERT_TRUE(bridge->WaitForStderr("Error reading:", 5s)) << bridge->Stderr();
  // A read that fails: a payment row gone makes the sale's pay type NULL.
  ASSERT_EQ(ErrText(cluster.Exec("DELETE FROM ssf_addin_payments_data WHERE pay_sale_id = 417")), "");
  // This failed read counts once under db_errors_total{call="read"} and once under code "376",
  // while "375" stays at zero.
  EXPECT_EQ(ResponseCode(Exchange(Vem("trade"))), "376");

  const Exposition e = Scrape();
  // The duration count of 7 is the three trades, the SETFLOW, "TRADE", the lower-case "vem"
  // request and the failing trade. The five refused frames and the silent peer add nothing,
  // matching the seven requests_total samples.
  const std::vector<std::pair<std::string, double>> expected = {
      {RequestsKey("VEM", "trade", "000"), 3},
      {RequestsKey("VEM", "trade", "375"), 0},
      {RequestsKey("VEM", "trade", "376"), 1},
      {RequestsKey("VEM", "SETFLOW", "000"), 1},
      {RequestsKey("VEM", "SETFLOW", "375"), 0},
      {RequestsKey("VEM", "other", "none"), 1},
      {RequestsKey("other", "none", "none"), 1},
      {"rovovu_refused_requests_total{reason=\"bad_frame\"}", 2},
      {"rovovu_refused_requests_total{reason=\"class\"}", 1},
      {"rovovu_refused_requests_total{reason=\"bad_version\"}", 1},
      {"rovovu_refused_requests_total{reason=\"decode\"}", 1},
      {"rovovu_read_errors_total", 1},
      {"rovovu_db_errors_total{call=\"read\"}", 1},
      {"rovovu_db_errors_total{call=\"mark\"}", 0},
      {"rovovu_request_duration_seconds_count", 7},
      {"rovovu_request_duration_seconds_bucket{le=\"+Inf\"}", 7},
      {"rovovu_db_pool_waits_total", 0},
      {"rovovu_db_pool_wait_timeouts_total", 0},
      {"rovovu_update_check_last_result{result=\"not_run\"}", 1},
      {"rovovu_update_check_last_result{result=\"up_to_date\"}", 0},
      {"rovovu_update_check_last_timestamp_seconds", 0},
  };
  // Each key must be present with the exact value; a missing key fails rather than reading as
  // zero.
  for (const auto& [key, value] : expected) EXPECT_EQ(e.Get(key), value) << key;
  // Only known label values: nothing a peer sent became a label.
  for (const auto& [key, value] : e.samples) {
    EXPECT_EQ(key.find("TRADE"), std::string::npos) << key;
    EXPECT_EQ(key.find("\"vem\""), std::string::npos) << key;
  }

  // The histogram: cumulative buckets, a positive sum below the slowest bucket's bound.
  double previous = 0;
  // Every bound must be present in this order. Each bucket must be at least the one before, which
  // leaves previous at the +Inf count already checked as 7.
  for (const char* le : {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1",
                         "2.5", "5", "10", "+Inf"}) {
    const auto n = e.Get(std::string("rovovu_request_duration_seconds_bucket{le=\"") + le + "\"}");
    ASSERT_TRUE(n) << le;
    EXPECT_GE(*n, previous) << le;
    previous = *n;
  }
  // value_or(-1) makes a missing sum fail the check for a positive value. The upper bound of 70 is
  // seven requests at 10 s each, the largest finite bucket bound.
  const double sum = e.Get("rovovu_request_duration_seconds_sum").value_or(-1);
  EXPECT_GT(sum, 0);
  EXPECT_LT(sum, 7 * 10.0);

  // The pool: it has opened connections for the trades, each idle or in use.
  const double open = e.Get("rovovu_db_pool_open_connections").value_or(-1);
  EXPECT_GE(open, 1);
  // A missing gauge contributes -1, so both gauges must be present for their sum to equal the open
  // count.
  EXPECT_EQ(e.Get("rovovu_db_pool_idle_connections").value_or(-1) + e.Get("rovovu_db_pool_in_use_connections").value_or(-1),
            open);

  // The label values come from the build settings glVersion, glBuildDate and glRunMode, and the
  // sample value is 1.
  EXPECT_EQ(e.Get("rovovu_build_info{version=\"" + std::string(glVersion) + "\",build_date=\"" +
                  std::string(glBuildDate) + "\",run_mode=\"" + std::string(glRunMode) + "\"}"),
            1.0);
  // value_or(0) makes a missing sample fail the lower bound.
  const double start = e.Get("process_start_time_seconds").value_or(0);
  const auto seconds = [](auto t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  EXPECT_GE(start, seconds(startedBefore) - 1);
  EXPECT_LE(start, seconds(startedAfter) + 1);
}

TEST_F(MetricsTest, ProductionBuildCountsFailedMarkingsButNotMalformedSaleIds) {
  StartBridgeWithMetrics(ROVOVU_PROD_EXE);
  const auto setflow = [&](const std::string& saleID) {
    return ResponseCode(
        Exchange(Request(1, {{"DBA7", "VEM"}, {"CC00", "SETFLOW"}, {"CC10", saleID}, {"DB29", "00000001"}})));
  };
  EXPECT_EQ(setflow("417"), "000");
  EXPECT_EQ(setflow("99999"), "375");  // no payment row to mark
  EXPECT_EQ(setflow("41x"), "375");    // never reaches the database
  // Of the two "375" answers, only the unknown sale id reaches the database and counts under
  // call="mark"; "41x" adds nothing there, so the count stays at 1.
  const Exposition e = Scrape();
  EXPECT_EQ(e.Get(RequestsKey("VEM", "SETFLOW", "000")), 1.0);
  EXPECT_EQ(e.Get(RequestsKey("VEM", "SETFLOW", "375")), 2.0);
  EXPECT_EQ(e.Get("rovovu_db_errors_total{call=\"mark\"}"), 1.0);
  EXPECT_EQ(e.Get("rovovu_db_errors_total{call=\"read\"}"), 0.0);
  // The production executable reports run_mode "PROD" while keeping the same version and build
  // date.
  EXPECT_EQ(e.Get("rovovu_build_info{version=\"" + std::string(glVersion) + "\",build_date=\"" +
                  std::string(glBuildDate) + "\",run_mode=\"PROD\"}"),
            1.0);
}

TEST_F(MetricsTest, HealthFollowsTheDatabaseThroughAFailedRequest) {
  StartBridgeWithMetrics();
  EXPECT_EQ(Health(), std::make_pair(200, std::string("ok\n")));

  ASSERT_EQ(ErrText(cluster.Stop()), "");
  // The failing trade answers "376" while the database is down. Health is checked right after it.
  EXPECT_EQ(ResponseCode(Exchange(Vem("trade"))), "376");
  const auto [status, body] = Health();
  EXPECT_EQ(status, 503);
  // An rfind at position 0 checks for a prefix, so only the start of the body is fixed.
  EXPECT_EQ(body.rfind("database: ", 0), 0u) << body;
  EXPECT_EQ(body.find('\n'), body.size() - 1) << body;  // one line

  ASSERT_EQ(ErrText(cluster.Start()), "");
  // Health is 200 again before any new request, so it does not wait for a successful trade to
  // recover.
  EXPECT_EQ(Health(), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(ResponseCode(Exchange(Vem("trade"))), "000");
}

TEST_F(MetricsTest, HealthPingsTheDatabaseWhenNoRequestCame) {
  ASSERT_EQ(ErrText(cluster.Stop()), "");
  StartBridgeWithMetrics();  // its start-up ping fails
  const auto [status, body] = Health();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body.rfind("database: ", 0), 0u) << body;

  ASSERT_EQ(ErrText(cluster.Start()), "");
  // Nothing is sent to the ECR port between the stop and this check.
  EXPECT_EQ(Health(), std::make_pair(200, std::string("ok\n")));
  // No ECR request was made: the check pinged by itself.
  const Exposition e = Scrape();
  EXPECT_EQ(e.Get("rovovu_request_duration_seconds_count"), 0.0);
  EXPECT_EQ(e.Get("rovovu_db_errors_total{call=\"read\"}"), 0.0);
  // The check reached the database through the pool: at least one connection is open, while no
  // request was timed and no read error counted.
  EXPECT_GE(e.Get("rovovu_db_pool_open_connections").value_or(0), 1.0);
}

TEST_F(MetricsTest, HealthTellsWhenTheListenerIsNotListening) {
  // The ECR port is taken, so the bridge has no listener; the endpoint still answers.
  tcp::acceptor taken = TakenPort();
  metricsPort = FreeTcpPort();
  // The held port becomes the ECR port, so only the ECR listener fails to bind while the metrics
  // port stays free.
  StartBridge("127.0.0.1:" + std::to_string(metricsPort), ROVOVU_EXE, taken.local_endpoint().port());
  ASSERT_TRUE(bridge->WaitForStderr("ERROR Listener listen tcp")) << bridge->Stderr();
  // The body names the listener and ends in one newline, and the process is still running
  // afterwards.
  EXPECT_EQ(Health(), std::make_pair(503, std::string("listener: not listening\n")));
  EXPECT_TRUE(bridge->Running());
}

// The TCP ports a process listens on, from its descriptors and the kernel's socket tables.
std::set<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fdDir)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A socket descriptor links to "socket:[inode]". substr(8, size - 9) keeps what lies between
    // the 8-character "socket:[" and the closing "]", e.g. "socket:[12345]" gives "12345".
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Each table starts with a header line, which is skipped.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // These are the first ten fields of a row: state 0A marks a listening socket. The local
      // address is hex "ADDR:PORT", so the text after the last ':' is read in base 16;
      // "0100007F:1F90" gives port 8080.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

TEST_F(MetricsTest, EndpointListensOnlyWhenConfigured) {
  // Without metrics_listen the bridge listens only on its ECR port, and no stderr line mentions
  // Metrics.
  StartBridge(std::nullopt);
  EXPECT_EQ(ResponseCode(Exchange(Vem("trade"))), "000");
  EXPECT_EQ(ListeningPorts(bridge->Pid()), std::set<int>{port});
  EXPECT_EQ(bridge->Stderr().find("Metrics"), std::string::npos) << bridge->Stderr();
  bridge.reset();

  // The folder and the copied executable are reused; only config.json is rewritten, now with the
  // metrics address.
  StartBridgeWithMetrics();
  EXPECT_EQ(ListeningPorts(bridge->Pid()), (std::set<int>{port, metricsPort}));
}

TEST_F(MetricsTest, AddressThatCannotBeBoundIsLoggedAndTheBridgeRunsOn) {
  tcp::acceptor taken = TakenPort();
  // Holding this port makes the first case fail to bind with "Address already in use".
  const std::string takenAddress = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string address;
    std::string reason;
  };
  // Each reason must match the tail of the log line, newline included. A missing port, port 70000
  // and port "x" are refused by the address check itself.
  const std::vector<Case> cases = {
      {takenAddress, "listen tcp " + takenAddress + ": Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port 70000 (must be 1-65535)"},
      {"127.0.0.1:x", "listen tcp 127.0.0.1:x: invalid port x (must be 1-65535)"},
      // A documentation address: never one of this machine's.
      {"192.0.2.1:9464", "listen tcp 192.0.2.1:9464: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    StartBridge(c.address);
    EXPECT_TRUE(bridge->WaitForStderr("ERROR Metrics Listener " + c.reason + "\n", 5s)) << bridge->Stderr();
    // After the metrics error the bridge still answers trades and listens only on its ECR port.
    EXPECT_EQ(ResponseCode(Exchange(Vem("trade"))), "000");
    EXPECT_EQ(ListeningPorts(bridge->Pid()), std::set<int>{port});
    bridge.reset();
  }
}

TEST(MetricsConfig, NonStringMemberEndsStartUpBeforeAnyListener) {
  TempDir dir;
  // The value is a number, a boolean and an array, each a JSON type other than string for
  // metrics_listen.
  for (const std::string value : {"9464", "true", "[\"127.0.0.1:9464\"]"}) {
    SCOPED_TRACE(value);
    dir.Write("config.json", R"({"bind_ip": "127.0.0.1", "metrics_listen": )" + value + "}");
    const RunResult r = RunToEnd(ROVOVU_EXE, {"-config", dir.File("config.json"), "-port", std::to_string(FreeTcpPort())});
    // The run ends with status 0 and nothing on stdout. The regex accepts any lower-case JSON type
    // name in the parser message.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_search(r.err, std::regex("ERROR PANIC Configration file Parser: json: cannot unmarshal [a-z]+ "
                                                    "into field MiniSvrConfig.metrics_listen of type string\n")))
        << r.err;
    // No "Listening" line shows that start-up ended before any listener was opened.
    EXPECT_EQ(r.err.find("Listening"), std::string::npos) << r.err;
  }
}

TEST_F(MetricsTest, ServerIsBoundedInRequestSizeAndTime) {
  StartBridgeWithMetrics();
  {
  // The inner block ends the client, closing its kept-alive connection before the stalled clients
  // below take their turn.
  httplib::Client client("127.0.0.1", metricsPort);
  client.set_read_timeout(20s);
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown path", [&] { return client.Get("/other"); }, 404},
      {"body over the limit", [&] { return client.Post("/metrics", std::string(4096, 'x'), "text/plain"); }, 413},
      {"URI over the limit", [&] { return client.Get("/metrics?" + std::string(10000, 'q')); }, 414},
      {"HEAD", [&] { return client.Head("/healthz"); }, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const httplib::Result r = c.send();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
  }
  }  // the client closes its kept-alive connection

  // Clients that start a request and never finish it hold the server's threads only until
  // its read time-out; meanwhile and afterwards scrapes are answered.
  std::vector<tcp::socket> stalled;
  // Each connection sends a request line and a Host header but never the blank line that ends the
  // headers, so the server waits on every one.
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(Connect(metricsPort));
    asio::write(stalled.back(), asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n")));
  }
  const auto begin = std::chrono::steady_clock::now();
  const httplib::Result r = Get("/metrics");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  // The scrape must come back within 15 s while the three requests are stalled.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  // Each stalled socket is read until the server closes it. A server that never closes hits the 30
  // s receive time-out set in Connect, which yields an error other than eof or reset.
  for (tcp::socket& s : stalled) {
    std::uint8_t buf[64];
    asio::error_code ec;
    std::size_t n = 0;
    do n = s.read_some(asio::buffer(buf), ec);
    while (!ec && n > 0);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  // All three were closed within 20 s of begin, which bounds the server's read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

}  // namespace
