// Backend JSON client against real HTTP peers on loopback: a cpp-httplib server for
// well-behaved answers, raw TCP peers for silent, trickling and cut-off ones.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "test_process.h"
#include "update/backend_client.h"

namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on a free loopback port; remembers every request it saw.
class LoopbackServer {
 public:
  // The pre-routing hook returns Unhandled, so normal routing still answers each request after it
  // has been recorded. bind_to_any_port picks a free port. The constructor waits until the
  // listener runs, so a test never connects before it is accepting.
  LoopbackServer() {
    // Recorded before the answer goes out, so a caller that has its answer sees it.
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(req);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = svr.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return, so the join cannot hang.
  ~LoopbackServer() {
    svr.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A copy is returned under the lock because the server thread may still be appending.
  std::vector<httplib::Request> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // This is public so that each test registers its own routes before sending a request.
  httplib::Server svr;

 private:
  int port_ = 0;
  std::mutex mutex_;
  std::vector<httplib::Request> seen_;
  std::thread thread_;
};

// A listening TCP socket on loopback. With a handler, each accepted connection is given
// to it on the peer's thread; without one, connections wait in the backlog unanswered.
class RawPeer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;
  // The zero-initialised address leaves the port at 0, so the kernel picks one and getsockname
  // reads it back. Without a handler no thread runs. The kernel still completes connections into
  // the backlog of 8, so a client connects and then hears nothing.
  explicit RawPeer(Handler handler = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (handler) thread_ = std::thread([this, handler] { Serve(handler); });
  }
  // Setting stop_ first lets a handler blocked in a long wait return before the join.
  ~RawPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Accepted() const { return accepted_; }

 private:
  // poll returns at least every 50 ms, so stop_ is noticed promptly. Connections are served one at
  // a time on this thread, and each is counted before its handler runs.
  void Serve(const Handler& handler) {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++accepted_;
      handler(conn, stop_);
      ::close(conn);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads the request head (up to the blank line).
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

bool SendAll(int fd, const std::string& s) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE. A
  // short send also counts as failure.
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Waits until the client closes its end or `limit` passes; true when it closed.
bool ClientClosedWithin(int fd, std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stop && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[256];
      // A return of 0 (end of stream) or an error counts as closed. Any data the client still
      // sends is read and discarded.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  return false;
}


const std::string kRecord =
    R"({"build_date":"2019-03-13T20:01:51","os_type":"windows","version":"rovovu.1.0.1.10","path":"http://h/x.exe"})";

// Even a 500 answer yields the record when its body decodes, with one logged line. In the expected
// lines "@" is replaced by the URL. A trailing "*" means a prefix match, and the line must then
// also contain the error text. Every request must carry exactly one application/json Content-Type,
// even a GET.
TEST(BackendAnswers, StatusAndBodyDecideRecordResultAndLog) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantErr;  // empty: success; else a part of the error text
    std::string wantVersion;
    std::vector<std::string> wantLines;  // "@" stands for the URL
  };
  const std::vector<Case> cases = {
      {"record", 200, kRecord, "", "rovovu.1.0.1.10", {}},
      {"keys in other letter case, unknown members ignored", 200, R"({"VERSION":"v2","Path":"p","extra":[1]})", "",
       "v2", {}},
      {"two values, first wins", 200, R"({"version":"first"} {"version":"second"})", "", "first", {}},
      {"500 with a fitting body", 500, kRecord, "", "rovovu.1.0.1.10",
       {"ERROR Backend Result ERR Http 500 Internal Server Error @"}},
      {"404 with html", 404, "<html><body>nope</body></html>", "syntax error", "",
       {"ERROR Backend Result ERR Http 404 Not Found @", "ERROR Fail Backend Result @ <html><body>nope</body></html>",
        "ERROR Fail Decode Problem  *"}},
      {"empty 200", 200, "", "EOF", "", {"ERROR Fail Backend Result @ ", "ERROR Fail Decode Problem  EOF"}},
      {"array", 200, R"(["version"])", "cannot unmarshal array", "",
       {"ERROR Fail Backend Result @ [\"version\"]", "ERROR Fail Decode Problem  *"}},
      {"number where text belongs", 200, R"({"version":5})", "cannot unmarshal number", "",
       {"ERROR Fail Backend Result @ {\"version\":5}", "ERROR Fail Decode Problem  *"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.svr.Get("/rec", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.status == 404 ? "text/html" : "application/json");
    });
    const std::string url = server.URL("/rec");
    KstAppVersion out;
    Err err;
    JsonRecordRef record = VersionRecordFields(out);
    const auto lines = LoggedLines([&] { err = BackendClient(10s).Get(url, nullptr, &record); });

    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << ErrText(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->text.find(c.wantErr), std::string::npos) << err->text;
    }
    EXPECT_EQ(out.Version, c.wantVersion);
    ASSERT_EQ(lines.size(), c.wantLines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string want = c.wantLines[i];
      // Only the first '@' is replaced, and each expected line has at most one.
      if (const auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, url);
      if (want.back() == '*') {
        want.pop_back();
        EXPECT_EQ(lines[i].substr(0, want.size()), want);
        EXPECT_NE(lines[i].find(err ? err->text : "?"), std::string::npos) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want);
      }
    }
    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
  }
}

// At most 512 bytes of an undecodable body are logged. A longer body gets "... (N bytes)" with its
// full size, for example 600 << 10 = 614400. Control bytes, including 0x7f, are escaped, while a
// byte such as 0xFF is kept raw. 511 bytes plus a two-byte character would be split at 512, so the
// cut moves back to 511. At 510 the character ends exactly at 512 and stays.
TEST(BackendAnswers, UndecodableBodyIsLoggedAsOneLineWithAPrefixOnly) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantLogged;  // what "Fail Backend Result <url> " is followed by
  };
  const std::string cyrillic = "\xD0\x96";  // one character of two bytes
  const std::vector<Case> cases = {
      {"exactly the prefix length", std::string(512, 'x'), std::string(512, 'x')},
      {"large", std::string(600 << 10, 'x'), std::string(512, 'x') + "... (614400 bytes)"},
      {"binary, line breaks escaped", std::string("\x00\x01<a>\n\r\tb\x7f\xFF", 11),
       std::string("\\x00\\x01<a>\\n\\r\\tb\\x7f\xFF")},
      {"cut never splits a character", std::string(511, 'a') + cyrillic + std::string(100, 'b'),
       std::string(511, 'a') + "... (613 bytes)"},
      {"character ending at the cut stays", std::string(510, 'a') + cyrillic + std::string(100, 'b'),
       std::string(510, 'a') + cyrillic + "... (612 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.svr.Get("/rec", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.body, "application/octet-stream");
    });
    const std::string url = server.URL("/rec");
    KstAppVersion out;
    JsonRecordRef record = VersionRecordFields(out);
    Err err;
    const auto lines = LoggedLines([&] { err = BackendClient(10s).Get(url, nullptr, &record); });
    ASSERT_TRUE(err);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines).substr(0, 2000);
    EXPECT_EQ(lines[0], "ERROR Fail Backend Result " + url + " " + c.wantLogged);
    EXPECT_EQ(lines[1], "ERROR Fail Decode Problem  " + err->text);
  }
}

TEST(BackendAnswers, BodyIsReadUpToOneMebibyte) {
  // The limit is 1 MiB, 1048576 bytes. The first check ties the test's number to the client's
  // constant.
  const size_t limit = 1u << 20;
  ASSERT_EQ(kMaxBackendBodyBytes, limit);
  // The record padded with blanks to `size` bytes.
  const auto padded = [](size_t size) { return kRecord + std::string(size - kRecord.size(), ' '); };
  struct Case {
    const char* name;
    std::function<void(httplib::Response&, std::atomic<size_t>& sent)> answer;
    bool wantRecord;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", [&](httplib::Response& res, auto&) { res.set_content(padded(limit), "application/json"); },
       true},
      {"one byte more, announced",
       [&](httplib::Response& res, auto&) { res.set_content(padded(limit + 1), "application/json"); }, false},
      {"endless, no length announced",
       [](httplib::Response& res, std::atomic<size_t>& sent) {
         // Every chunk is '[' followed by 64 KiB of spaces, so the body never forms a complete
         // value. The server stops on its own after 256 MiB, and a false return from sink.write
         // means the client has gone.
         res.set_chunked_content_provider("application/json", [&sent](size_t, httplib::DataSink& sink) {
           static const std::string chunk = "[" + std::string(64 << 10, ' ');
           if (sent > (256u << 20)) return false;  // a client that reads everything gets a cut-off body
           if (!sink.write(chunk.data(), chunk.size())) return false;
           sent += chunk.size();
           return true;
         });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> sent{0};
    LoopbackServer server;
    server.svr.Get("/rec", [&](const httplib::Request&, httplib::Response& res) { c.answer(res, sent); });
    const std::string url = server.URL("/rec");
    KstAppVersion out;
    JsonRecordRef record = VersionRecordFields(out);
    Err err;
    const auto started = std::chrono::steady_clock::now();
    const auto lines = LoggedLines([&] { err = BackendClient(30s).Get(url, nullptr, &record); });
    if (c.wantRecord) {
      EXPECT_FALSE(err) << ErrText(err);
      EXPECT_EQ(out.Version, "rovovu.1.0.1.10");
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
      continue;
    }
    ASSERT_TRUE(err);
    // Both the announced oversize body and the unannounced endless one fail with the same text. It
    // is logged once as a send error, without the level word.
    EXPECT_EQ(err->text, "GET " + url + ": body larger than 1048576 bytes");
    EXPECT_EQ(lines, std::vector<std::string>{"Backend Send ERR " + err->text + " " + url});
    EXPECT_EQ(out.Version, "");
    // The client stopped reading at the limit instead of taking in the whole stream.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The client must give up within 10 s and having been sent under 32 MiB, far below the 256 MiB
    // the server would stream.
    EXPECT_LT(sent.load(), 32u << 20);
  }
}

// With no record to fill, the body is never read. A 404 is then no error and logs nothing. The
// peer announces 100000 bytes and sends none, so a client that waited for them would block until
// its 60 s time-out.
TEST(BackendAnswers, WithoutRecordOneRequestAndBodyLeftUnread) {
  std::atomic<bool> closedBeforeBody{false};
  // Announces a body it never sends: a client that reads it would sit until its time-out.
  RawPeer peer([&](int fd, const std::atomic<bool>& stop) {
    ReadHead(fd);
    SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\n");
    closedBeforeBody = ClientClosedWithin(fd, 10s, stop);
  });
  Err err;
  const auto lines = LoggedLines([&] { err = BackendClient(60s).Get(peer.URL("/none"), nullptr, nullptr); });
  EXPECT_FALSE(err) << ErrText(err);
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  // The peer handles one connection at a time; give it the moment to see the close.
  for (int i = 0; i < 200 && !closedBeforeBody; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closedBeforeBody);
  // One accepted connection means the client did not retry or reconnect.
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST(BackendTimeout, WholeRequestIsBounded) {
  // Each peer answers the request head in its own way, then holds the connection.
  struct Case {
    const char* name;
    RawPeer::Handler handler;  // null: never accepted at all
    std::string wantErr;       // empty: success
    std::string wantVersion;
    std::vector<std::string> wantLinePrefixes;
  };
  // This keeps the connection open for up to 20 s, well past the client's 1 s deadline, unless the
  // peer is being destroyed.
  const auto hold = [](int fd, const std::atomic<bool>& stop) { ClientClosedWithin(fd, 20s, stop); };
  const std::vector<Case> cases = {
      {"server never answers", nullptr, "time-out", "", {"Backend Send ERR GET "}},
      {"headers trickle in forever",
       [](int fd, const std::atomic<bool>& stop) {
         ReadHead(fd);
         // A header byte every 50 ms keeps each individual read short. Only a deadline on the
         // whole request can end this.
         SendAll(fd, "HTTP/1.1 200 OK\r\nX-Slow: ");
         while (!stop && SendAll(fd, "a")) std::this_thread::sleep_for(50ms);
       },
       "time-out", "", {"Backend Send ERR GET "}},
      {"body cut by the deadline, what came decodes",
       [hold](int fd, const std::atomic<bool>& stop) {
         ReadHead(fd);
         // The peer announces 500 bytes but sends a complete JSON object of 21 bytes. When the
         // deadline cuts the body, the part that arrived is decoded and succeeds without any log
         // line.
         SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"version\":\"partial\"}");
         hold(fd, stop);
       },
       "", "partial", {}},
      {"body cut by the deadline, what came does not decode",
       [hold](int fd, const std::atomic<bool>& stop) {
         ReadHead(fd);
         SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"version\":\"par");
         hold(fd, stop);
       },
       "parse error", "", {"ERROR Fail Backend Result ", "ERROR Fail Decode Problem  "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.handler);
    const std::string url = peer.URL("/rec");
    KstAppVersion out;
    Err err;
    const auto lines = LoggedLines([&] {
      JsonRecordRef record = VersionRecordFields(out);
      err = BackendClient(1s).Get(url, nullptr, &record);
    });
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << ErrText(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->text.find(c.wantErr), std::string::npos) << err->text;
    }
    EXPECT_EQ(out.Version, c.wantVersion);
    ASSERT_EQ(lines.size(), c.wantLinePrefixes.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, c.wantLinePrefixes[i].size()), c.wantLinePrefixes[i]);
      // The decode line carries the error text, and every other line carries the URL.
      const std::string carries = lines[i].starts_with("ERROR Fail Decode Problem") ? err->text : url;
      EXPECT_NE(lines[i].find(carries), std::string::npos) << lines[i];
    }
    if (!c.wantLinePrefixes.empty() && c.wantLinePrefixes[0].starts_with("Backend Send ERR")) {
      EXPECT_EQ(lines[0], "Backend Send ERR " + err->text + " " + url);  // standard logger: no level word
    }
  }
}

TEST(BackendSend, RefusedConnectionIsASendError) {
  // Nothing listens on the port FreeTcpPort returns, so the connection is refused. That failure is
  // logged as a send error.
  const std::string url = "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/rec";
  Err err;
  const auto lines = LoggedLines([&] { err = BackendClient(5s).Get(url, nullptr, nullptr); });
  ASSERT_TRUE(err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Backend Send ERR " + err->text + " " + url);
}

TEST(BackendQuery, ParamsMergedAfterUrlValuesInFormEncoding) {
  struct Case {
    std::string urlPath;
    std::optional<QueryParams> params;
    std::string wantTarget;
  };
  // Parameters are appended after the URL's own query, then everything is sorted by key, with URL
  // values staying before parameter values for the same key. Encoding is form style: a space
  // becomes '+', and '&', '=', '/' and non-ASCII bytes become %XX. A non-null empty set still
  // re-encodes the URL query: %41 decodes to A, the empty part is dropped and a bare y becomes
  // "y=".
  const std::vector<Case> cases = {
      {"/q?a=0", QueryParams{{"b", "2"}, {"a", "1"}}, "/q?a=0&a=1&b=2"},
      {"/q", QueryParams{{"x y", "1&2"}, {"\xC3\xA9", "=/"}}, "/q?x+y=1%262&%C3%A9=%3D%2F"},
      {"/q?z=%41+b&&y", QueryParams{}, "/q?y=&z=A+b"},
      {"/q?b=1&a=2", std::nullopt, "/q?b=1&a=2"},  // no params: the URL goes out unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urlPath);
    LoopbackServer server;
    server.svr.Get("/q", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // nullopt is passed as a null pointer, which leaves the URL untouched, unlike an empty set.
    EXPECT_FALSE(BackendClient(10s).Get(server.URL(c.urlPath), c.params ? &*c.params : nullptr, nullptr));
    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.wantTarget);
  }
}

TEST(BackendUrl, UnparsableUrlIsAConfigErrorAndSendsNothing) {
  LoopbackServer server;  // only to prove nothing reaches a server
  const std::string port = std::to_string(FreeTcpPort());
  // The URLs are a non-HTTP scheme, an empty host, a port above 65535, a missing scheme and a
  // newline in the path. Each must fail before sending, with one "ERROR Config ERR" line.
  for (const std::string& url :
       {std::string("ftp://127.0.0.1/x"), std::string("http://"), std::string("http://127.0.0.1:99999/x"),
        std::string("127.0.0.1/rec"), std::string("http://127.0.0.1:") + port + "/a\nb"}) {
    SCOPED_TRACE(url);
    Err err;
    const auto lines = LoggedLines([&] { err = BackendClient(5s).Get(url, nullptr, nullptr); });
    ASSERT_TRUE(err);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "ERROR Config ERR " + err->text);
  }
  EXPECT_TRUE(server.Seen().empty());
}

TEST(BackendRedirect, FollowedWithinTheLimit) {
  LoopbackServer server;
  server.svr.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved/rec"); });
  server.svr.Get("/moved/rec", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kRecord, "application/json");
  });
  // The relative target "loop" resolves back to /loop, so following it never ends until the
  // redirect limit stops it.
  server.svr.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("loop"); });

  KstAppVersion out;
  JsonRecordRef record = VersionRecordFields(out);
  EXPECT_FALSE(BackendClient(10s).Get(server.URL("/old"), nullptr, &record));
  EXPECT_EQ(out.Version, "rovovu.1.0.1.10");

  Err err;
  const auto lines = LoggedLines([&] { err = BackendClient(10s).Get(server.URL("/loop"), nullptr, &record); });
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("stopped after 10 redirects"), std::string::npos) << err->text;
  ASSERT_EQ(lines.size(), 1u);
  // The redirect-limit failure is logged as a send error.
  EXPECT_EQ(lines[0].rfind("Backend Send ERR ", 0), 0u);
  EXPECT_EQ(server.Seen().size(), 2u + 11u);  // /old, /moved/rec, then the first try and 10 redirects
}

TEST(BackendHeader, MergeHeaderReplacesAnEarlierContentType) {
  httplib::Request req;
  // Header names are matched regardless of case, so the lower-case content-type counts as the same
  // header. MergeHeader must replace it, keep a single Content-Type and leave Accept alone.
  req.headers.emplace("content-type", "text/plain");
  req.headers.emplace("Accept", "*/*");
  MergeHeader(req);
  EXPECT_EQ(req.get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.get_header_value("Accept"), "*/*");
}

}  // namespace
