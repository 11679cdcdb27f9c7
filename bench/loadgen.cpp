// Load generator: the bridge measured against its floors (libpq SELECT/UPDATE, pgbench, a bare
// loopback TCP round trip), all in one run, rounds interleaved, printed as one table of ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "forecourt/forecourt_db.h"
#include "forecourt/pg_pool.h"
#include "protocol/bytes.h"
#include "protocol/frames.h"
#include "protocol/tags.h"
#include "protocol/tlv.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTradeSales = 30;

// ---------------------------------------------------------------- options

struct Options {
  std::string bridgeHost = "127.0.0.1";
  int bridgePort = 9000;
  int bridgePid = 0;
  std::string dbHost = "127.0.0.1";
  std::string dbPort = "5432";
  std::string dbName = "vureravoded";
  std::string dbUser = "ssfdbuser";
  std::string passfile;
  std::string pgbench = "pgbench";
  std::string pgLog;  // server log with log_connections=on
  int requests = 2000;          // sequential trade requests per round
  int setflowRequests = 500;    // sequential SETFLOW requests per round
  int rounds = 5;
  int throughputRounds = 3;
  int seconds = 3;              // length of one throughput run (bridge and pgbench alike)
  std::vector<int> concurrency = {1, 8, 64};
  int idle = 10000;
  int firstSaleID = 1;          // SETFLOW marks fresh sales from here on upwards
  int poolCap = 8;              // the bridge's cap on server connections (build setting)
  std::vector<std::string> microJson;  // Google Benchmark JSON outputs to report beside the round trips
  int beforePort = 0;           // a second bridge, the build before a change: only the two compared
  int beforePid = 0;            // its process, for its CPU time
  int scrapePort = 0;           // the bridge's metrics endpoint, scraped throughout the run
  int scrapeEveryMs = 1000;
};

void Usage() {
  std::fprintf(stderr,
               "usage: loadgen --bridge-port N --bridge-pid PID --db-port N --passfile FILE\n"
               "               --pg-log FILE [--pgbench PATH] [--db-host H] [--db-name D]\n"
               "               [--db-user U] [--requests N] [--setflow-requests N] [--rounds N]\n"
               "               [--throughput-rounds N] [--seconds N] [--concurrency 1,8,64]\n"
               "               [--idle N] [--first-sale-id N] [--pool-cap N] [--micro-json FILE]...\n"
               "               [--before-port N --before-pid N] [--scrape-port N [--scrape-every-ms N]]\n");
}

std::vector<int> ParseIntList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  std::map<std::string, std::function<void(const std::string&)>> setters = {
      {"--bridge-host", [&](const std::string& v) { o.bridgeHost = v; }},
      {"--bridge-port", [&](const std::string& v) { o.bridgePort = std::stoi(v); }},
      {"--bridge-pid", [&](const std::string& v) { o.bridgePid = std::stoi(v); }},
      {"--db-host", [&](const std::string& v) { o.dbHost = v; }},
      {"--db-port", [&](const std::string& v) { o.dbPort = v; }},
      {"--db-name", [&](const std::string& v) { o.dbName = v; }},
      {"--db-user", [&](const std::string& v) { o.dbUser = v; }},
      {"--passfile", [&](const std::string& v) { o.passfile = v; }},
      {"--pgbench", [&](const std::string& v) { o.pgbench = v; }},
      {"--pg-log", [&](const std::string& v) { o.pgLog = v; }},
      {"--requests", [&](const std::string& v) { o.requests = std::stoi(v); }},
      {"--setflow-requests", [&](const std::string& v) { o.setflowRequests = std::stoi(v); }},
      {"--rounds", [&](const std::string& v) { o.rounds = std::stoi(v); }},
      {"--throughput-rounds", [&](const std::string& v) { o.throughputRounds = std::stoi(v); }},
      {"--seconds", [&](const std::string& v) { o.seconds = std::stoi(v); }},
      {"--concurrency", [&](const std::string& v) { o.concurrency = ParseIntList(v); }},
      {"--idle", [&](const std::string& v) { o.idle = std::stoi(v); }},
      {"--first-sale-id", [&](const std::string& v) { o.firstSaleID = std::stoi(v); }},
      {"--pool-cap", [&](const std::string& v) { o.poolCap = std::stoi(v); }},
      {"--micro-json", [&](const std::string& v) { o.microJson.push_back(v); }},
      {"--before-port", [&](const std::string& v) { o.beforePort = std::stoi(v); }},
      {"--before-pid", [&](const std::string& v) { o.beforePid = std::stoi(v); }},
      {"--scrape-port", [&](const std::string& v) { o.scrapePort = std::stoi(v); }},
      {"--scrape-every-ms", [&](const std::string& v) { o.scrapeEveryMs = std::stoi(v); }},
  };
  for (int i = 1; i < argc; ++i) {
    auto it = setters.find(argv[i]);
    if (it == setters.end() || i + 1 >= argc) {
      std::fprintf(stderr, "loadgen: unknown or incomplete option %s\n", argv[i]);
      return false;
    }
    try {
      it->second(argv[++i]);
    } catch (const std::exception&) {
      std::fprintf(stderr, "loadgen: bad value for %s\n", argv[i - 1]);
      return false;
    }
  }
  if (o.bridgePid <= 0 || o.passfile.empty() || o.pgLog.empty() || o.concurrency.empty() ||
      o.rounds < 1 || o.throughputRounds < 1 || o.seconds < 1 || o.scrapeEveryMs < 1 ||
      (o.beforePort > 0 && o.beforePid <= 0)) {
    Usage();
    return false;
  }
  return true;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void Progress(const std::string& line) {
  std::fprintf(stderr, "loadgen: %s\n", line.c_str());
  std::fflush(stderr);
}

// ---------------------------------------------------------------- statistics

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

// Median, minimum and maximum of one figure over the rounds.
struct Spread {
  double median = 0, min = 0, max = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Spread SpreadOf(const std::vector<double>& perRound) {
  Spread s;
  if (perRound.empty()) return s;
  s.median = Median(perRound);
  s.min = *std::min_element(perRound.begin(), perRound.end());
  s.max = *std::max_element(perRound.begin(), perRound.end());
  return s;
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// ---------------------------------------------------------------- TCP client

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

sockaddr_in LoopbackAddress(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) Fail("bad IPv4 address " + host);
  return addr;
}

Fd Connect(const sockaddr_in& addr) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return s;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) s.Reset();
  return s;
}

// One ECR exchange as a till makes it: connect, send the request, read the reply until the
// peer closes, close. False when any step fails.
bool RoundTrip(const sockaddr_in& addr, const Bytes& request, Bytes& reply) {
  Fd s = Connect(addr);
  if (s.fd < 0) return false;
  if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  reply.clear();
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    if (n == 0) break;
    reply.insert(reply.end(), buf, buf + n);
  }
  return true;
}

// ---------------------------------------------------------------- metrics scrapes

// GET /metrics at a fixed interval on a thread of its own, as a monitoring system does,
// for as long as the object lives; a scrape counts as good when it gave the exposition.
class Scraper {
 public:
  Scraper(const sockaddr_in& endpoint, std::chrono::milliseconds every)
      : endpoint_(endpoint), every_(every), thread_([this] { Run(); }) {}
  ~Scraper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  std::string Summary() const {
    return std::to_string(good_.load()) + " scrapes every " + std::to_string(every_.count()) + " ms, " +
           std::to_string(failed_.load()) + " failed";
  }

 private:
  void Run() {
    static const std::string kGet = "GET /metrics HTTP/1.0\r\nHost: loadgen\r\n\r\n";
    const Bytes request(kGet.begin(), kGet.end());
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      Bytes reply;
      const bool ok = RoundTrip(endpoint_, request, reply) &&
                      std::string(reply.begin(), reply.end()).find("\nrovovu_build_info{") != std::string::npos;
      (ok ? good_ : failed_).fetch_add(1);
      wake_.wait_for(lock, every_, [this] { return stop_; });
    }
  }

  const sockaddr_in endpoint_;
  const std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> good_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------- protocol

Bytes VemRequest(const std::string& command, const std::string& saleID = "") {
  DataElementList req;
  req.EcrVersion = 1;
  req.EcrClass = 1;
  req.EcrCommand = 1;
  req.AddRawElement(tags::kOperation, std::string_view("VEM"));
  req.AddRawElement(tags::kCommand, std::string_view(command));
  req.AddRawElement(tags::kTerminalId, std::string_view("00000001"));
  if (!saleID.empty()) req.AddRawElement(tags::kSaleId, std::string_view(saleID));
  return req.GetECRRawBytes();
}

// A well-formed frame with nothing after it, decoded (a reply; the relay takes requests
// apart the same way).
bool DecodeReply(const Bytes& frame, DataElementList& out) {
  return EcrFrameLength(frame) == frame.size() && !DecodeReplyFrame(frame, out);
}

bool IsTradeReply(const Bytes& frame) {
  DataElementList reply;
  if (!DecodeReply(frame, reply)) return false;
  std::size_t blocks = 0;
  for (const auto& e : reply.Elements) blocks += e.Tag == tags::kTradeBlock;
  return blocks == kTradeSales &&
         reply.GetValueFromStart(tags::kTradeBlockCount) == std::to_string(kTradeSales) &&
         reply.GetValueFromStart(tags::kResponseCode) == "000" &&
         reply.GetValueFromStart(tags::kResponseMessage) == "OK";
}

bool IsOkReply(const Bytes& frame) {
  DataElementList reply;
  return DecodeReply(frame, reply) && reply.GetValueFromStart(tags::kResponseCode) == "000" &&
         reply.GetValueFromStart(tags::kResponseMessage) == "OK";
}

// One exchange whose reply must be the 30-sale trade reply, "000 OK", or just any reply.
bool TradeRoundTrip(const sockaddr_in& addr, const Bytes& request, Bytes& reply) {
  return RoundTrip(addr, request, reply) && IsTradeReply(reply);
}
bool OkRoundTrip(const sockaddr_in& addr, const Bytes& request, Bytes& reply) {
  return RoundTrip(addr, request, reply) && IsOkReply(reply);
}
bool AnsweredRoundTrip(const sockaddr_in& addr, const Bytes& request, Bytes& reply) {
  return RoundTrip(addr, request, reply) && !reply.empty();
}

// ---------------------------------------------------------------- floors

// A server in this process of threads blocking in accept, so that concurrent tills are
// served as concurrently as the bridge serves them: each connection is read once,
// answered and closed.
class Responder {
 public:
  // How one serving thread answers a request: fills `reply`; an empty reply closes the
  // connection without an answer.
  using Answer = std::function<void(const std::uint8_t* request, std::size_t size, Bytes& reply)>;

  // The cheapest TCP exchange there is: every request answered with a fixed reply of the
  // bridge's size.
  explicit Responder(Bytes reply)
      : Responder([this] {
          return Answer([this](const std::uint8_t*, std::size_t, Bytes& out) {
            std::lock_guard<std::mutex> lock(mutex_);
            out = reply_;
          });
        }) {
    SetReply(std::move(reply));
  }
  // `threads` serving threads (one per core by default), each answering with the Answer
  // that `makeAnswer` makes on that thread.
  explicit Responder(const std::function<Answer()>& makeAnswer, unsigned threads = 0) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = LoopbackAddress("127.0.0.1", 0);
    if (::bind(listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.fd, 128) != 0)
      Fail("responder: cannot listen");
    socklen_t len = sizeof addr_;
    ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&addr_), &len);
    const unsigned loops = threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; ++i) threads_.emplace_back([this, makeAnswer] { Serve(makeAnswer()); });
  }
  ~Responder() {
    stop_ = true;
    std::vector<Fd> wake;
    for (std::size_t i = 0; i < threads_.size(); ++i) wake.push_back(Connect(addr_));  // unblocks accept
    for (auto& t : threads_) t.join();
  }
  const sockaddr_in& Address() const { return addr_; }
  void SetReply(Bytes reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void Serve(const Answer& answer) {
    std::uint8_t buf[1024];
    Bytes reply;
    while (!stop_) {
      Fd c(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.fd < 0 || stop_) continue;
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      answer(buf, static_cast<std::size_t>(n), reply);
      if (!reply.empty()) (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  std::mutex mutex_;
  Bytes reply_;
  Fd listener_;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

using PgConn = pg::ConnPtr;
using PgResult = pg::ResultPtr;

// A warm connection the way the bridge opens its own: TCP to the same server as the same
// user. The application name sets it apart from the bridge's connections in the server log.
PgConn OpenFloorConnection(const Options& o) {
  const std::string text = "host=" + pg::QuoteConnValue(o.dbHost) + " port=" + pg::QuoteConnValue(o.dbPort) +
                           " dbname=" + pg::QuoteConnValue(o.dbName) + " user=" + pg::QuoteConnValue(o.dbUser) +
                           " passfile=" + pg::QuoteConnValue(o.passfile) +
                           " sslmode=disable application_name=rovovu-loadgen";
  PgConn conn(PQconnectdb(text.c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    Fail(std::string("floor connection: ") + (conn ? PQerrorMessage(conn.get()) : "out of memory"));
  return conn;
}

void SelectSales(PGconn* conn) {
  PgResult res(PQexec(conn, kPumpSalesQuery));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != kTradeSales)
    Fail(std::string("floor SELECT: ") + PQerrorMessage(conn));
}

std::string NowStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

void MarkSale(PGconn* conn, int saleID) {
  const std::string id = std::to_string(saleID);
  const std::string stamp = NowStamp();
  const char* values[4] = {id.c_str(), "POS", stamp.c_str(), "EPOS"};
  PgResult res(PQexecParams(conn, kMarkSaleStatement, 4, nullptr, values, nullptr, nullptr, 0));
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) Fail(std::string("floor UPDATE: ") + PQerrorMessage(conn));
}

// What the server has spent planning and executing the sales query so far, summed over its
// connections of this user (pg_stat_statements); none where the extension is not loaded.
struct ServerTime {
  double calls = 0, totalMs = 0;
};

std::optional<ServerTime> SalesQueryServerTime(PGconn* conn) {
  // The view shows the query with its constants replaced; its FROM clause stays as sent.
  PgResult res(PQexec(conn, "SELECT coalesce(sum(calls), 0), coalesce(sum(total_plan_time + total_exec_time), 0) "
                            "FROM pg_stat_statements WHERE query LIKE '%FROM ssf_pump_sales ss ORDER BY sale_id DESC%'"));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1) return std::nullopt;
  return ServerTime{std::atof(PQgetvalue(res.get(), 0, 0)), std::atof(PQgetvalue(res.get(), 0, 1))};
}

// Adds what the server spent between two readings to `sum`.
void AddServerTime(ServerTime& sum, const ServerTime& from, const ServerTime& to) {
  sum.calls += to.calls - from.calls;
  sum.totalMs += to.totalMs - from.totalMs;
}

// Mean time per call, in microseconds.
double MeanServerMicros(const ServerTime& sum) {
  if (sum.calls <= 0) Fail("the server counted no sales query while the requests ran");
  return sum.totalMs * 1000.0 / sum.calls;
}

// The least any bridge does for a request, done the plainest way (a Responder Answer):
// decode the request, run the statement its command needs on a warm connection of the
// serving thread's own, and answer with the bridge's own reply bytes for that command.
// Against it, the bridge shows what its own work adds to a request that passes through a
// process on its way to the server.
Responder::Answer RelayAnswer(const Options& o, const Bytes& tradeReply, const Bytes& okReply) {
  auto db = std::make_shared<PgConn>(OpenFloorConnection(o));
  return [db, tradeReply, okReply](const std::uint8_t* request, std::size_t size, Bytes& reply) {
    reply.clear();
    // Taken apart like a reply (start byte, size, LRC, payload): unlike the bridge's
    // request check, that writes no log line per request.
    DataElementList rcv;
    if (!DecodeReply(Bytes(request, request + size), rcv)) return;
    const std::string command = rcv.GetValueFromStart(tags::kCommand);
    if (command == "trade") {
      SelectSales(db->get());
      reply = tradeReply;
    } else if (command == "SETFLOW") {
      MarkSale(db->get(), std::atoi(rcv.GetValueFromStart(tags::kSaleId).c_str()));
      reply = okReply;
    }
  };
}

long ScalarLong(PGconn* conn, const std::string& sql) {
  PgResult res(PQexec(conn, sql.c_str()));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1)
    Fail("query " + sql + ": " + PQerrorMessage(conn));
  return std::atol(PQgetvalue(res.get(), 0, 0));
}

// ---------------------------------------------------------------- process observations

long StatusValue(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  Fail("cannot read " + std::string(field) + " of process " + std::to_string(pid));
}

std::size_t OpenFiles(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

bool Alive(int pid) { return ::kill(pid, 0) == 0; }

// CPU time all threads of the process have used so far, in microseconds (the first field
// of each thread's schedstat: nanoseconds on a CPU), so that what a request costs the
// bridge shows apart from how busy the machine is.
double CpuMicros(int pid) {
  double ns = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    unsigned long long onCpu = 0;
    if (in >> onCpu) ns += static_cast<double>(onCpu);
  }
  if (ns == 0) Fail("cannot read the CPU time of process " + std::to_string(pid));
  return ns / 1000;
}

// Connections the server log shows as authorised for the bridge, which names itself.
long BridgeConnectionsLogged(const std::string& logFile) {
  std::ifstream in(logFile);
  if (!in) Fail("cannot read the server log " + logFile);
  long n = 0;
  std::string line;
  while (std::getline(in, line))
    if (line.find("connection authorized:") != std::string::npos &&
        line.find("application_name=RovOvuConn") != std::string::npos)
      ++n;
  return n;
}

// The most server connections the bridge holds at once while it runs: sampled from
// pg_stat_activity on a connection of this process.
class BridgeConnectionPeak {
 public:
  explicit BridgeConnectionPeak(PGconn* conn) : conn_(conn), thread_([this] { Sample(); }) {}
  ~BridgeConnectionPeak() { Stop(); }
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void Sample() {
    while (!stop_) {
      peak_ = std::max(peak_.load(), ScalarLong(conn_, "SELECT count(*) FROM pg_stat_activity "
                                                       "WHERE application_name = 'RovOvuConn'"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  PGconn* conn_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

void RaiseOpenFileLimit(std::size_t needed) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < needed)
    Fail("the open-file limit " + std::to_string(lim.rlim_cur) + " is below the " +
         std::to_string(needed) + " this run needs (raise the hard limit)");
}

// ---------------------------------------------------------------- measurements

struct Latency {
  double p50 = 0, p99 = 0;
};

Latency LatencyOf(const std::vector<double>& samples) { return {Percentile(samples, 0.5), Percentile(samples, 0.99)}; }

// Times the sequential calls once(first) … once(first + count - 1) into `samples`; `once`
// returns false on a failed exchange.
void AppendTimes(std::vector<double>& samples, int first, int count, const std::function<bool(int)>& once,
                 const std::string& what) {
  for (int i = first; i < first + count; ++i) {
    const auto start = Clock::now();
    const bool ok = once(i);
    samples.push_back(MicrosSince(start));
    if (!ok) Fail(what + ": request " + std::to_string(i) + " failed");
  }
}

// Requests of one kind in a row before the next kind takes its turn. The kinds measured
// against each other are interleaved this finely so that the slow and fast moments of a
// shared machine fall on all of them alike, not on one kind's whole round.
constexpr int kSlice = 100;

// Runs requests 0 … count-1 of every kind, kSlice at a time, the kinds in turn:
// kind(first, n) runs requests first … first+n-1 of its kind.
void Interleave(int count, const std::vector<std::function<void(int, int)>>& kinds) {
  for (int first = 0; first < count; first += kSlice)
    for (const auto& kind : kinds) kind(first, std::min(kSlice, count - first));
}

// Sequential trade rounds of the bridge, taking turns with the minimal relay; each result
// is a value per round.
struct TradeRounds {
  std::vector<double> p50, relayP50;
};

TradeRounds RunTradeRounds(const sockaddr_in& bridge, const sockaddr_in& relay, const Bytes& request, int count,
                           int rounds) {
  TradeRounds r;
  Bytes reply;
  for (int i = 0; i < rounds; ++i) {
    std::vector<double> bridgeS, relayS;
    Interleave(count, {
      [&](int first, int n) {
        AppendTimes(bridgeS, first, n, [&](int) { return TradeRoundTrip(bridge, request, reply); }, "bridge trade");
      },
      [&](int first, int n) {
        AppendTimes(relayS, first, n, [&](int) { return TradeRoundTrip(relay, request, reply); }, "relay trade");
      },
    });
    r.p50.push_back(LatencyOf(bridgeS).p50);
    r.relayP50.push_back(LatencyOf(relayS).p50);
  }
  return r;
}

// Exchanges per second of `clients` tills running `exchange` back to back for `seconds`;
// any failed exchange fails the run.
double Throughput(const std::string& what, int clients, int seconds, const std::function<bool(Bytes&)>& exchange) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> tills;
  for (int c = 0; c < clients; ++c)
    tills.emplace_back([&] {
      Bytes reply;
      while (Clock::now() < deadline) {
        if (exchange(reply))
          ++done;
        else
          ++failed;
      }
    });
  for (auto& t : tills) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) Fail(what + " throughput with " + std::to_string(clients) + " tills: " +
                       std::to_string(failed.load()) + " failed exchanges");
  return static_cast<double>(done) / elapsed;
}

// Trade requests per second against a bridge (or the relay) at `addr`, each checked.
double TradeThroughput(const std::string& what, const sockaddr_in& addr, const Bytes& request, int clients,
                       int seconds) {
  return Throughput(what, clients, seconds, [&](Bytes& reply) { return TradeRoundTrip(addr, request, reply); });
}

// Exchanges per second against the bare TCP responder, each a new connection with a reply
// of the bridge's size.
double TcpThroughput(const sockaddr_in& responder, const Bytes& request, std::size_t replySize, int clients,
                     int seconds) {
  return Throughput("TCP responder", clients, seconds, [&](Bytes& reply) {
    return RoundTrip(responder, request, reply) && reply.size() == replySize;
  });
}

enum class PgbenchConnections { Kept, NewPerTransaction };

// Runs pgbench with the sales query for `clients` clients and `seconds`; its tps. With a
// new connection per transaction (-C) it is the design of a bridge without a pool.
double PgbenchThroughput(const Options& o, const std::string& script, int clients, int seconds,
                         PgbenchConnections connections = PgbenchConnections::Kept) {
  const std::string out = script + ".out";
  std::vector<std::string> args = {
      o.pgbench, "-n", "-M", "simple", "-f", script, "-c", std::to_string(clients),
      "-j", std::to_string(clients % 2 == 0 ? 2 : 1), "-T", std::to_string(seconds),
      "-h", o.dbHost, "-p", o.dbPort, "-U", o.dbUser, o.dbName};
  if (connections == PgbenchConnections::NewPerTransaction) args.insert(args.begin() + 1, "-C");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string passEnv = "PGPASSFILE=" + o.passfile;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PGPASSFILE=", 11) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(passEnv.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, o.pgbench.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + o.pgbench + ": " + std::strerror(rc));
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  const auto at = body.find("tps = ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos)
    Fail("pgbench failed:\n" + body);
  return std::atof(body.c_str() + at + 6);
}

// ---------------------------------------------------------------- the table

struct Row {
  std::string figure, value, floor, ratio, goal;
};

std::string Fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string SpreadText(const Spread& s, const char* format, const char* unit) {
  return Fmt(format, s.median) + unit + " [" + Fmt(format, s.min) + "–" + Fmt(format, s.max) + "]";
}

std::string RatioText(const Spread& s) { return SpreadText(s, "%.2f", ""); }

std::string Goal(const std::string& goal, bool met) { return goal + (met ? " met" : " MISSED"); }

void PrintTable(const std::vector<Row>& rows) {
  std::printf("| figure | value | floor | ratio | goal |\n|---|---|---|---|---|\n");
  for (const auto& r : rows)
    std::printf("| %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.value.c_str(), r.floor.c_str(),
                r.ratio.c_str(), r.goal.c_str());
  std::fflush(stdout);
}

std::vector<double> Ratios(const std::vector<double>& num, const std::vector<double>& den) {
  std::vector<double> out;
  for (std::size_t i = 0; i < num.size() && i < den.size(); ++i) out.push_back(den[i] > 0 ? num[i] / den[i] : 0);
  return out;
}

std::vector<double> Sums(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] + b[i]);
  return out;
}

// The rate of doing both units of work one after the other on the same cores:
// 1 / (1/a + 1/b) per round.
std::vector<double> HarmonicFloor(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    out.push_back(a[i] > 0 && b[i] > 0 ? 1.0 / (1.0 / a[i] + 1.0 / b[i]) : 0);
  return out;
}

// An information row: a figure's p50 per round against another's in the same rounds.
Row AgainstRow(const std::string& figure, const std::vector<double>& value, const std::vector<double>& other,
               const std::string& otherName) {
  return {figure, SpreadText(SpreadOf(value), "%.0f", " µs"), SpreadText(SpreadOf(other), "%.0f", " µs") + " " + otherName,
          RatioText(SpreadOf(Ratios(value, other))), "information"};
}

// What a goal's floor asks of anything between till and server: the client that runs both
// steps itself (chained) and the minimal relay, set against the floor themselves.
Row ReachRow(const std::string& floorName, const std::vector<double>& chained, const std::vector<double>& relay,
             const std::vector<double>& floor) {
  return {"  the chained client and the minimal relay themselves against " + floorName,
          SpreadText(SpreadOf(chained), "%.0f", " µs") + " chained, " + SpreadText(SpreadOf(relay), "%.0f", " µs") +
              " relay",
          SpreadText(SpreadOf(floor), "%.0f", " µs") + " " + floorName,
          RatioText(SpreadOf(Ratios(chained, floor))) + " chained, " + RatioText(SpreadOf(Ratios(relay, floor))) +
              " relay",
          "information"};
}

// The protocol micro-benchmarks (Google Benchmark JSON), one row each, with their share of
// the trade round trip, so that a regression in a round trip shows where it is.
void AddMicroRows(const std::vector<std::string>& files, double tradeP50Us, std::vector<Row>& rows) {
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in) Fail("cannot read the micro-benchmark results " + file);
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("benchmarks")) Fail("not Google Benchmark JSON: " + file);
    for (const auto& b : doc["benchmarks"]) {
      const double ns = b.value("real_time", 0.0);
      const std::string unit = b.value("time_unit", "ns");
      const double us = unit == "ns" ? ns / 1000 : unit == "us" ? ns : unit == "ms" ? ns * 1000 : ns * 1e6;
      rows.push_back({"micro: " + b.value("name", std::string("?")), Fmt("%.2f µs", us), "—",
                      Fmt("%.3f", tradeP50Us > 0 ? us / tradeP50Us : 0) + " of trade p50", "report"});
    }
  }
}

// The same requests against the build before a change and this one, alternating round by
// round so that both see the same machine: one row a figure, the ratio after / before.
void PrintBeforeAfter(const Options& o, const sockaddr_in& after, const sockaddr_in& before, int& nextSale) {
  const Bytes tradeRequest = VemRequest("trade");
  std::vector<Row> rows;
  const auto pairRow = [&rows](const std::string& figure, const std::vector<double>& b, const std::vector<double>& a,
                               const char* unit) {
    rows.push_back({figure, SpreadText(SpreadOf(a), "%.0f", unit), SpreadText(SpreadOf(b), "%.0f", unit) + " before",
                    RatioText(SpreadOf(Ratios(a, b))), "after / before"});
  };
  Progress("before/after: trade and SETFLOW round trips, " + std::to_string(o.rounds) + " rounds");
  std::vector<double> tradeB, tradeA, tradeB99, tradeA99, setflowB, setflowA, cpuB, cpuA;
  for (int r = 0; r < o.rounds; ++r) {
    // Per bridge, before (0) and after (1): its samples, CPU time and fresh sales to mark.
    std::vector<double> tradeS[2], setflowS[2];
    double cpu[2] = {0, 0};
    std::vector<Bytes> requests[2];
    for (auto& own : requests)
      for (int i = 0; i < o.setflowRequests; ++i) own.push_back(VemRequest("SETFLOW", std::to_string(nextSale++)));
    Bytes reply;
    const auto trades = [&](int b) {
      return [&, b](int first, int n) {
        const int pid = b ? o.bridgePid : o.beforePid;
        const double cpuStart = CpuMicros(pid);
        AppendTimes(tradeS[b], first, n, [&](int) {
          return TradeRoundTrip(b ? after : before, tradeRequest, reply);
        }, "bridge trade");
        cpu[b] += CpuMicros(pid) - cpuStart;
      };
    };
    const auto setflows = [&](int b) {
      return [&, b](int first, int n) {
        AppendTimes(setflowS[b], first, n, [&](int i) {
          return OkRoundTrip(b ? after : before, requests[b][i], reply);
        }, "bridge SETFLOW");
      };
    };
    Interleave(o.requests, {trades(0), trades(1)});
    Interleave(o.setflowRequests, {setflows(0), setflows(1)});
    for (const bool isAfter : {false, true}) {
      const Latency trade = LatencyOf(tradeS[isAfter]);
      (isAfter ? tradeA : tradeB).push_back(trade.p50);
      (isAfter ? tradeA99 : tradeB99).push_back(trade.p99);
      (isAfter ? setflowA : setflowB).push_back(LatencyOf(setflowS[isAfter]).p50);
      (isAfter ? cpuA : cpuB).push_back(cpu[isAfter] / o.requests);
    }
    Progress("  round " + std::to_string(r + 1) + Fmt(": trade p50 before %.0f us", tradeB.back()) +
             Fmt(" after %.0f us", tradeA.back()) + Fmt(" | SETFLOW p50 before %.0f us", setflowB.back()) +
             Fmt(" after %.0f us", setflowA.back()));
  }
  pairRow("trade round trip p50", tradeB, tradeA, " µs");
  pairRow("trade round trip p99", tradeB99, tradeA99, " µs");
  pairRow("SETFLOW round trip p50", setflowB, setflowA, " µs");
  pairRow("bridge CPU time per sequential trade", cpuB, cpuA, " µs");
  for (int clients : o.concurrency) {
    std::vector<double> rateB, rateA;
    for (int r = 0; r < o.throughputRounds; ++r) {
      rateB.push_back(TradeThroughput("bridge", before, tradeRequest, clients, o.seconds));
      rateA.push_back(TradeThroughput("bridge", after, tradeRequest, clients, o.seconds));
    }
    Progress("  throughput with " + std::to_string(clients) + Fmt(" tills: before %.0f req/s", Median(rateB)) +
             Fmt(" after %.0f req/s", Median(rateA)));
    pairRow("trade throughput, " + std::to_string(clients) + (clients == 1 ? " ECR" : " concurrent ECRs"), rateB,
            rateA, " req/s");
  }
  std::printf("\nBefore and after, side by side:\n\n");
  PrintTable(rows);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  RaiseOpenFileLimit(static_cast<std::size_t>(o.idle) + 512);
  ::signal(SIGPIPE, SIG_IGN);

  const sockaddr_in bridge = LoopbackAddress(o.bridgeHost, o.bridgePort);
  std::unique_ptr<Scraper> scraper;
  if (o.scrapePort > 0)
    scraper = std::make_unique<Scraper>(LoopbackAddress(o.bridgeHost, o.scrapePort),
                                        std::chrono::milliseconds(o.scrapeEveryMs));
  if (o.beforePort > 0) {
    const sockaddr_in before = LoopbackAddress(o.bridgeHost, o.beforePort);
    const Bytes trade = VemRequest("trade");
    Bytes reply;
    for (int i = 0; i < 100; ++i)
      for (const sockaddr_in* b : {&before, &bridge})
        if (!TradeRoundTrip(*b, trade, reply))
          Fail("a bridge does not answer trade requests with 30 sales");
    int nextSale = o.firstSaleID;
    PrintBeforeAfter(o, bridge, before, nextSale);
    if (scraper) std::printf("\nMetrics endpoint of the bridge after: %s.\n", scraper->Summary().c_str());
    return 0;
  }
  std::vector<Row> rows;

  // Resident memory of the bridge before it has served anything.
  const long idleBridgeKiB = StatusValue(o.bridgePid, "VmRSS");

  PgConn floorDb = OpenFloorConnection(o);
  const Bytes tradeRequest = VemRequest("trade");

  // Warm-up: the bridge's pool, the server's caches and this process's code paths.
  Bytes tradeReply;
  for (int i = 0; i < 100; ++i) {
    if (!TradeRoundTrip(bridge, tradeRequest, tradeReply))
      Fail("the bridge does not answer trade requests with 30 sales");
    SelectSales(floorDb.get());
  }
  Responder responder(tradeReply);
  // One relay thread for sequential requests, so that its one server connection stays as
  // busy as the bridge's most recently used one; under load as many as the bridge may hold.
  Responder relay([&] { return RelayAnswer(o, tradeReply, Bytes{}); }, 1);
  Responder relayUnderLoad([&] { return RelayAnswer(o, tradeReply, Bytes{}); },
                           static_cast<unsigned>(std::max(1, o.poolCap)));

  // Sequential trade round trips against the SELECT and the bare TCP exchange, interleaved.
  Progress("trade round trips: " + std::to_string(o.rounds) + " rounds of " + std::to_string(o.requests) +
           ", interleaved " + std::to_string(kSlice) + " at a time");
  std::vector<double> tradeP50, tradeP99, selectP50, selectP99, tcpP50, tcpP99, tradeCpu, chainedP50, relayP50;
  // The server's own time for the query in each kind of exchange, where it can be read.
  std::vector<double> serverBridge, serverSelect, serverChained;
  const bool serverTimed = SalesQueryServerTime(floorDb.get()).has_value();
  const auto serverNow = [&] {
    if (!serverTimed) return ServerTime{};
    const auto now = SalesQueryServerTime(floorDb.get());
    if (!now) Fail("pg_stat_statements could be read once and no longer");
    return *now;
  };
  // Runs `turn`, adding what the server spent on the sales query meanwhile to `sum`.
  const auto onServer = [&](ServerTime& sum, const std::function<void()>& turn) {
    const ServerTime from = serverNow();
    turn();
    AddServerTime(sum, from, serverNow());
  };
  for (int r = 0; r < o.rounds; ++r) {
    std::vector<double> bridgeS, relayS, selectS, tcpS, chainedS;
    double cpu = 0;
    ServerTime bridgeServer, selectServer, chainedServer;
    Bytes reply;
    Interleave(o.requests, {
      [&](int first, int n) {
        const double cpuBefore = CpuMicros(o.bridgePid);
        onServer(bridgeServer, [&] {
          AppendTimes(bridgeS, first, n, [&](int) { return TradeRoundTrip(bridge, tradeRequest, reply); },
                      "bridge trade");
        });
        cpu += CpuMicros(o.bridgePid) - cpuBefore;
      },
      [&](int first, int n) {
        AppendTimes(relayS, first, n, [&](int) { return TradeRoundTrip(relay.Address(), tradeRequest, reply); },
                    "relay trade");
      },
      [&](int first, int n) {
        onServer(selectServer, [&] {
          AppendTimes(selectS, first, n, [&](int) { SelectSales(floorDb.get()); return true; }, "SELECT");
        });
      },
      [&](int first, int n) {
        AppendTimes(tcpS, first, n, [&](int) { return AnsweredRoundTrip(responder.Address(), tradeRequest, reply); },
                    "loopback TCP");
      },
      // The same two units of work one after the other, as a request through any bridge
      // has them: the server idles while the TCP exchange runs.
      [&](int first, int n) {
        onServer(chainedServer, [&] {
          AppendTimes(chainedS, first, n, [&](int) {
            const bool ok = AnsweredRoundTrip(responder.Address(), tradeRequest, reply);
            SelectSales(floorDb.get());
            return ok;
          }, "TCP then SELECT");
        });
      },
    });
    const Latency bridgeL = LatencyOf(bridgeS), selectL = LatencyOf(selectS), tcpL = LatencyOf(tcpS),
                  chainedL = LatencyOf(chainedS);
    tradeCpu.push_back(cpu / o.requests);
    chainedP50.push_back(chainedL.p50);
    relayP50.push_back(LatencyOf(relayS).p50);
    if (serverTimed) {
      serverBridge.push_back(MeanServerMicros(bridgeServer));
      serverSelect.push_back(MeanServerMicros(selectServer));
      serverChained.push_back(MeanServerMicros(chainedServer));
    }
    tradeP50.push_back(bridgeL.p50);
    tradeP99.push_back(bridgeL.p99);
    selectP50.push_back(selectL.p50);
    selectP99.push_back(selectL.p99);
    tcpP50.push_back(tcpL.p50);
    tcpP99.push_back(tcpL.p99);
    Progress("  round " + std::to_string(r + 1) + Fmt(": bridge p50 %.0f us", bridgeL.p50) +
             Fmt(" p99 %.0f us", bridgeL.p99) + Fmt(" | SELECT p50 %.0f us", selectL.p50) +
             Fmt(" p99 %.0f us", selectL.p99) + Fmt(" | TCP p50 %.0f us", tcpL.p50) + Fmt(" p99 %.0f us", tcpL.p99) +
             Fmt(" | chained p50 %.0f us", chainedL.p50) + Fmt(" | relay p50 %.0f us", relayP50.back()));
  }
  const auto floorP50 = Sums(selectP50, tcpP50);
  const auto floorP99 = Sums(selectP99, tcpP99);
  rows.push_back({"trade round trip p50 (" + std::to_string(o.requests) + " sequential × " +
                      std::to_string(o.rounds) + " rounds)",
                  SpreadText(SpreadOf(tradeP50), "%.0f", " µs"),
                  SpreadText(SpreadOf(floorP50), "%.0f", " µs") + " SELECT+TCP",
                  RatioText(SpreadOf(Ratios(tradeP50, floorP50))),
                  Goal("≤ 1.10", SpreadOf(Ratios(tradeP50, floorP50)).median <= 1.10)});
  rows.push_back({"trade round trip p99", SpreadText(SpreadOf(tradeP99), "%.0f", " µs"),
                  SpreadText(SpreadOf(floorP99), "%.0f", " µs") + " SELECT+TCP",
                  RatioText(SpreadOf(Ratios(tradeP99, floorP99))),
                  Goal("≤ 1.25", SpreadOf(Ratios(tradeP99, floorP99)).median <= 1.25)});
  rows.push_back(AgainstRow("trade round trip p50 against TCP then SELECT, chained in one client", tradeP50,
                            chainedP50, "chained"));
  rows.push_back(AgainstRow("trade round trip p50 against a minimal relay (accept, read, the SELECT, a fixed reply, close)",
                            tradeP50, relayP50, "relay"));
  rows.push_back(ReachRow("SELECT+TCP", chainedP50, relayP50, floorP50));
  if (serverTimed) {
    rows.push_back({"server time of the sales query (plan and execution, mean), bridge rounds",
                    SpreadText(SpreadOf(serverBridge), "%.0f", " µs"),
                    SpreadText(SpreadOf(serverSelect), "%.0f", " µs") + " SELECT rounds",
                    RatioText(SpreadOf(Ratios(serverBridge, serverSelect))), "information"});
    rows.push_back({"  the same, chained rounds", SpreadText(SpreadOf(serverChained), "%.0f", " µs"),
                    SpreadText(SpreadOf(serverSelect), "%.0f", " µs") + " SELECT rounds",
                    RatioText(SpreadOf(Ratios(serverChained, serverSelect))), "information"});
  }
  rows.push_back({"bridge CPU time per sequential trade (all its threads)", SpreadText(SpreadOf(tradeCpu), "%.0f", " µs"),
                  "—", Fmt("%.2f", Median(tradeCpu) / Median(tradeP50)) + " of trade p50", "report"});
  AddMicroRows(o.microJson, Median(tradeP50), rows);

  // SETFLOW against the same UPDATE; every request marks a sale not marked before, for
  // the bridge and the floor alike, so both pay for a real write.
  Progress("SETFLOW round trips: " + std::to_string(o.rounds) + " rounds of " + std::to_string(o.setflowRequests));
  int nextSale = o.firstSaleID;
  const int firstMarked = nextSale;
  Bytes okReply;
  if (!OkRoundTrip(bridge, VemRequest("SETFLOW", std::to_string(nextSale++)), okReply))
    Fail("the bridge does not answer SETFLOW with 000 OK");
  MarkSale(floorDb.get(), nextSale++);
  responder.SetReply(okReply);
  Responder setflowRelay([&] { return RelayAnswer(o, Bytes{}, okReply); }, 1);
  std::vector<double> setflowP50, updateP50, tcpSmallP50, setflowP99, updateP99, tcpSmallP99, setflowRelayP50,
      setflowChainedP50;
  for (int r = 0; r < o.rounds; ++r) {
    std::vector<Bytes> requests;
    for (int i = 0; i < o.setflowRequests; ++i) requests.push_back(VemRequest("SETFLOW", std::to_string(nextSale++)));
    std::vector<Bytes> relayRequests;
    for (int i = 0; i < o.setflowRequests; ++i)
      relayRequests.push_back(VemRequest("SETFLOW", std::to_string(nextSale++)));
    const int base = nextSale;
    nextSale += o.setflowRequests;
    const int chainedBase = nextSale;
    nextSale += o.setflowRequests;
    std::vector<double> bridgeS, relayS, updateS, tcpS, chainedS;
    Bytes reply;
    Interleave(o.setflowRequests, {
      [&](int first, int n) {
        AppendTimes(bridgeS, first, n, [&](int i) { return OkRoundTrip(bridge, requests[i], reply); },
                    "bridge SETFLOW");
      },
      [&](int first, int n) {
        AppendTimes(relayS, first, n,
                    [&](int i) { return OkRoundTrip(setflowRelay.Address(), relayRequests[i], reply); },
                    "relay SETFLOW");
      },
      [&](int first, int n) {
        AppendTimes(updateS, first, n, [&](int i) { MarkSale(floorDb.get(), base + i); return true; }, "UPDATE");
      },
      [&](int first, int n) {
        AppendTimes(tcpS, first, n, [&](int) { return AnsweredRoundTrip(responder.Address(), requests[0], reply); },
                    "loopback TCP");
      },
      // The TCP exchange and then the UPDATE, one after the other, as through any bridge.
      [&](int first, int n) {
        AppendTimes(chainedS, first, n, [&](int i) {
          const bool ok = AnsweredRoundTrip(responder.Address(), requests[0], reply);
          MarkSale(floorDb.get(), chainedBase + i);
          return ok;
        }, "TCP then UPDATE");
      },
    });
    const Latency bridgeL = LatencyOf(bridgeS), updateL = LatencyOf(updateS), tcpL = LatencyOf(tcpS);
    setflowP50.push_back(bridgeL.p50);
    updateP50.push_back(updateL.p50);
    tcpSmallP50.push_back(tcpL.p50);
    setflowP99.push_back(bridgeL.p99);
    updateP99.push_back(updateL.p99);
    tcpSmallP99.push_back(tcpL.p99);
    setflowRelayP50.push_back(LatencyOf(relayS).p50);
    setflowChainedP50.push_back(LatencyOf(chainedS).p50);
    Progress("  round " + std::to_string(r + 1) + Fmt(": bridge p50 %.0f us", bridgeL.p50) +
             Fmt(" | UPDATE p50 %.0f us", updateL.p50) + Fmt(" | TCP p50 %.0f us", tcpL.p50) +
             Fmt(" | chained p50 %.0f us", setflowChainedP50.back()) +
             Fmt(" | relay p50 %.0f us", setflowRelayP50.back()));
  }
  // Every SETFLOW the bridge answered with OK must have marked its sale.
  const long marked = ScalarLong(
      floorDb.get(), "SELECT count(*) FROM ssf_addin_payments_data WHERE pay_payment_info = 'EPOS' AND "
                     "pay_payment_type = 'POS' AND pay_sale_id >= " + std::to_string(firstMarked) +
                         " AND pay_sale_id < " + std::to_string(nextSale));
  if (marked != nextSale - firstMarked)
    Fail("SETFLOW marked " + std::to_string(marked) + " sales of " + std::to_string(nextSale - firstMarked));
  const auto setflowFloor = Sums(updateP50, tcpSmallP50);
  rows.push_back({"SETFLOW round trip p50 (" + std::to_string(o.setflowRequests) + " × " +
                      std::to_string(o.rounds) + " rounds)",
                  SpreadText(SpreadOf(setflowP50), "%.0f", " µs"),
                  SpreadText(SpreadOf(setflowFloor), "%.0f", " µs") + " UPDATE+TCP",
                  RatioText(SpreadOf(Ratios(setflowP50, setflowFloor))),
                  Goal("≤ 1.10", SpreadOf(Ratios(setflowP50, setflowFloor)).median <= 1.10)});
  const auto setflowFloor99 = Sums(updateP99, tcpSmallP99);
  rows.push_back({"SETFLOW round trip p99", SpreadText(SpreadOf(setflowP99), "%.0f", " µs"),
                  SpreadText(SpreadOf(setflowFloor99), "%.0f", " µs") + " UPDATE+TCP",
                  RatioText(SpreadOf(Ratios(setflowP99, setflowFloor99))),
                  Goal("≤ 1.25", SpreadOf(Ratios(setflowP99, setflowFloor99)).median <= 1.25)});
  rows.push_back(AgainstRow("SETFLOW round trip p50 against TCP then UPDATE, chained in one client", setflowP50,
                            setflowChainedP50, "chained"));
  rows.push_back(AgainstRow("SETFLOW round trip p50 against the minimal relay (the UPDATE instead of the SELECT)",
                            setflowP50, setflowRelayP50, "relay"));
  rows.push_back(ReachRow("UPDATE+TCP", setflowChainedP50, setflowRelayP50, setflowFloor));

  // Throughput against pgbench with the same query, clients and duration, interleaved.
  const std::string script = std::filesystem::temp_directory_path() /
                             ("rovovu-loadgen-" + std::to_string(::getpid()) + ".sql");
  {
    std::ofstream out(script);
    out << kPumpSalesQuery << ";\n";
  }
  const long connectionsBefore = BridgeConnectionsLogged(o.pgLog);
  PgConn sampler = OpenFloorConnection(o);
  BridgeConnectionPeak connectionPeak(sampler.get());
  responder.SetReply(tradeReply);
  for (int clients : o.concurrency) {
    Progress("throughput with " + std::to_string(clients) + " tills: " + std::to_string(o.throughputRounds) +
             " rounds of " + std::to_string(o.seconds) + " s");
    std::vector<double> bridgeRate, pgbenchRate, tcpRate, perConnectionRate, relayRate;
    for (int r = 0; r < o.throughputRounds; ++r) {
      bridgeRate.push_back(TradeThroughput("bridge", bridge, tradeRequest, clients, o.seconds));
      relayRate.push_back(TradeThroughput("relay", relayUnderLoad.Address(), tradeRequest, clients, o.seconds));
      pgbenchRate.push_back(PgbenchThroughput(o, script, clients, o.seconds));
      tcpRate.push_back(TcpThroughput(responder.Address(), tradeRequest, tradeReply.size(), clients, o.seconds));
      perConnectionRate.push_back(
          PgbenchThroughput(o, script, clients, o.seconds, PgbenchConnections::NewPerTransaction));
      Progress("  round " + std::to_string(r + 1) + Fmt(": bridge %.0f req/s", bridgeRate.back()) +
               Fmt(" | pgbench %.0f tps", pgbenchRate.back()) + Fmt(" | TCP %.0f/s", tcpRate.back()) +
               Fmt(" | pgbench -C %.0f tps", perConnectionRate.back()) + Fmt(" | relay %.0f req/s", relayRate.back()));
    }
    const std::string ecrs = std::to_string(clients) + (clients == 1 ? " ECR" : " concurrent ECRs");
    const auto floor = HarmonicFloor(pgbenchRate, tcpRate);
    const Spread ratio = SpreadOf(Ratios(bridgeRate, floor));
    rows.push_back({"trade throughput, " + ecrs, SpreadText(SpreadOf(bridgeRate), "%.0f", " req/s"),
                    SpreadText(SpreadOf(floor), "%.0f", "/s") + " 1/(1/pgbench+1/TCP)", RatioText(ratio),
                    Goal("≥ 0.90", ratio.median >= 0.90)});
    rows.push_back({"  against pgbench alone, " + ecrs, "", SpreadText(SpreadOf(pgbenchRate), "%.0f", " tps"),
                    RatioText(SpreadOf(Ratios(bridgeRate, pgbenchRate))), "information"});
    rows.push_back({"  against the minimal relay (" + std::to_string(o.poolCap) + " threads, a server connection each), " +
                        ecrs, "", SpreadText(SpreadOf(relayRate), "%.0f", " req/s"),
                    RatioText(SpreadOf(Ratios(bridgeRate, relayRate))), "information"});
    rows.push_back({"  the minimal relay itself against 1/(1/pgbench+1/TCP), " + ecrs,
                    SpreadText(SpreadOf(relayRate), "%.0f", " req/s"), SpreadText(SpreadOf(floor), "%.0f", "/s"),
                    RatioText(SpreadOf(Ratios(relayRate, floor))), "information"});
    rows.push_back({"  against a new connection per request (pgbench -C), " + ecrs, "",
                    SpreadText(SpreadOf(perConnectionRate), "%.0f", " tps"),
                    RatioText(SpreadOf(Ratios(bridgeRate, perConnectionRate))), "report"});
  }
  const long heldAtMost = connectionPeak.Stop();
  std::filesystem::remove(script);
  std::filesystem::remove(script + ".out");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server log catches up
  const long opened = BridgeConnectionsLogged(o.pgLog) - connectionsBefore;

  // Idle connections: memory per connection, and what they do to a trade request.
  Progress("idle connections: " + std::to_string(o.idle));
  TradeRounds before = RunTradeRounds(bridge, relay.Address(), tradeRequest, o.requests, o.rounds);
  const std::size_t filesBefore = OpenFiles(o.bridgePid);
  const long rssBeforeIdle = StatusValue(o.bridgePid, "VmRSS");
  const long threadsBeforeIdle = StatusValue(o.bridgePid, "Threads");
  std::vector<Fd> idle;
  idle.reserve(o.idle);
  for (int i = 0; i < o.idle; ++i) {
    Fd s = Connect(bridge);
    if (s.fd < 0) Fail("idle connection " + std::to_string(i) + ": " + std::strerror(errno));
    idle.push_back(std::move(s));
  }
  // Wait until the bridge has accepted them all: its descriptor count stops growing at
  // about `idle` more (a descriptor or two of earlier connections may still be closing).
  const auto waitStart = Clock::now();
  std::size_t files = OpenFiles(o.bridgePid);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t now = OpenFiles(o.bridgePid);
    if (now == files && now + 8 >= filesBefore + static_cast<std::size_t>(o.idle)) break;
    files = now;
    if (Clock::now() - waitStart > std::chrono::seconds(30))
      Fail("the bridge accepted only " + std::to_string(static_cast<long>(now) - static_cast<long>(filesBefore)) +
           " of " + std::to_string(o.idle) +
           " idle connections");
  }
  const long rssIdle = StatusValue(o.bridgePid, "VmRSS");
  const long threadsIdle = StatusValue(o.bridgePid, "Threads");
  TradeRounds during = RunTradeRounds(bridge, relay.Address(), tradeRequest, o.requests, o.rounds);
  Progress("  RSS " + std::to_string(rssBeforeIdle) + " KiB -> " + std::to_string(rssIdle) + " KiB, threads " +
           std::to_string(threadsBeforeIdle) + " -> " + std::to_string(threadsIdle));
  const double perConnKiB = static_cast<double>(rssIdle - rssBeforeIdle) / o.idle;
  idle.clear();
  // The bridge must come through all of them hanging up at once.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!Alive(o.bridgePid)) Fail("the bridge died when the idle connections closed");
  if (!TradeRoundTrip(bridge, tradeRequest, tradeReply))
    Fail("the bridge does not answer after the idle connections closed");

  rows.push_back({"resident memory per idle connection (" + std::to_string(o.idle) + " open, silent)",
                  Fmt("%.2f KiB", perConnKiB) + " (threads " + std::to_string(threadsBeforeIdle) + " → " +
                      std::to_string(threadsIdle) + ")",
                  "—", "—", Goal("≤ 4 KiB", perConnKiB <= 4.0)});
  // Rounds with and without lie minutes apart (opening 10,000 connections takes a while),
  // longer than the machine keeps one pace; so each round is taken over the relay's p50 of
  // its own turns, and each held round set against the median of the rounds before.
  const std::vector<double> heldOverRelay = Ratios(during.p50, during.relayP50);
  const double withoutOverRelay = Median(Ratios(before.p50, before.relayP50));
  const Spread idleRatio = SpreadOf(Ratios(heldOverRelay, std::vector<double>(heldOverRelay.size(), withoutOverRelay)));
  rows.push_back({"trade p50 with " + std::to_string(o.idle) + " idle connections held (each round over the relay's)",
                  SpreadText(SpreadOf(during.p50), "%.0f", " µs") + " (relay " +
                      SpreadText(SpreadOf(during.relayP50), "%.0f", " µs") + ")",
                  SpreadText(SpreadOf(before.p50), "%.0f", " µs") + " without (relay " +
                      SpreadText(SpreadOf(before.relayP50), "%.0f", " µs") + ")",
                  RatioText(idleRatio), Goal("≤ 1.20", idleRatio.median <= 1.20)});
  rows.push_back({"PostgreSQL connections the bridge held at once during the throughput runs",
                  std::to_string(heldAtMost) + " (" + std::to_string(opened) + " opened)",
                  std::to_string(o.poolCap) + " (pool cap)",
                  Fmt("%.2f", o.poolCap > 0 ? static_cast<double>(heldAtMost) / o.poolCap : 0),
                  Goal("≤ 1.0", heldAtMost <= o.poolCap)});
  rows.push_back({"resident memory of the idle bridge", Fmt("%.1f MiB", idleBridgeKiB / 1024.0) + " at start, " +
                      Fmt("%.1f MiB", rssBeforeIdle / 1024.0) + " after the load",
                  "—", "—", "report"});
  PrintTable(rows);
  if (scraper) std::printf("\nMetrics endpoint: %s.\n", scraper->Summary().c_str());
  return 0;
}
