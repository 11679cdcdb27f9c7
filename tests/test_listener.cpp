// The bridge listener as a running process: address, parallel peers, busy port, stop on SIGINT;
// and a connection's write that must wait for its peer.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "log_capture.h"
#include "service/connection.h"
#include "service/listener.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string kExe = ROVOVU_EXE;

// Connects to the bridge, retrying while it is still coming up.
tcp::socket ConnectTo(asio::io_context& io, const std::string& host, int port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    tcp::socket s(io);
    asio::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)), ec);
    if (!ec) return s;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("cannot connect: " + ec.message());
    std::this_thread::sleep_for(20ms);
  }
}

// True when the server closes the connection within `timeout` (read gives EOF or reset).
bool ClosedByServerWithin(tcp::socket& s, std::chrono::milliseconds timeout) {
  s.non_blocking(true);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    asio::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (ec) return true;  // EOF or reset: closed
  }
  return false;
}

TEST(Listener, SilentPeerDoesNotDelayAnotherAndSigintStopsCleanly) {
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.Listening()) << bridge.Process().Stderr();
  const int port = bridge.Port();
  EXPECT_NE(bridge.Process().Stderr().find("Bridge Server Listening 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  EXPECT_NE(bridge.Process().Stderr().find("INFO Starting OS: windows Architecture: 386"), std::string::npos);

  asio::io_context io;
  tcp::socket silent = ConnectTo(io, "127.0.0.1", port);
  tcp::socket talker = ConnectTo(io, "127.0.0.1", port);
  const std::string garbage = "not a frame";
  asio::write(talker, asio::buffer(garbage));
  EXPECT_TRUE(ClosedByServerWithin(talker, 5000ms)) << "the talking peer was not served";
  // The silent peer is still held open: nothing has been read from it, it is not closed.
  EXPECT_FALSE(ClosedByServerWithin(silent, 300ms));

  bridge.Process().Signal(SIGINT);
  EXPECT_EQ(bridge.Process().Wait(10s), 0);
  EXPECT_NE(bridge.Process().Stderr().find("INFO KstConn  stopping!\n"), std::string::npos) << bridge.Process().Stderr();
}

// A peer that connects and sends only later is waited for without a thread, then served.
TEST(Listener, PeerSendingAfterAPauseIsServedAndClosed) {
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.Listening()) << bridge.Process().Stderr();
  const int port = bridge.Port();
  asio::io_context io;
  tcp::socket late = ConnectTo(io, "127.0.0.1", port);
  EXPECT_FALSE(ClosedByServerWithin(late, 300ms));  // accepted by now, nothing to serve yet
  const std::string garbage = "not a frame";
  asio::write(late, asio::buffer(garbage));
  EXPECT_TRUE(ClosedByServerWithin(late, 5000ms)) << "the late peer was not served";
  EXPECT_TRUE(bridge.Process().WaitForStderr("Handle Data size [11]")) << bridge.Process().Stderr();
}

TEST(Listener, PeerClosingWithoutSendingIsReportedAsEof) {
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.Listening()) << bridge.Process().Stderr();
  const int port = bridge.Port();
  {
    asio::io_context io;
    tcp::socket s = ConnectTo(io, "127.0.0.1", port);
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(ClosedByServerWithin(s, 5000ms));
  }
  EXPECT_TRUE(bridge.Process().WaitForStderr("ERROR Processing Connection Request Error EOF")) << bridge.Process().Stderr();
}

// A write that does not fit the socket's buffers at once goes on from where it stopped
// once the peer reads: every byte arrives once, in order, and the count says so.
TEST(Connection, WriteLargerThanTheSocketBuffersArrivesWholeOnceThePeerReads) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  tcp::endpoint from;
  Conn conn(acceptor.accept(from), from);

  std::vector<std::uint8_t> data(8 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);  // the writer fills the buffers and has to wait
    std::uint8_t buf[65536];
    asio::error_code ec;
    while (!ec) received.insert(received.end(), buf, buf + peer.read_some(asio::buffer(buf), ec));
  });
  Err err = MakeErr("not run");
  std::size_t written = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    err = co_await conn.Write(data.data(), data.size(), written);
    conn.Close();
  }, asio::detached);
  io.run_for(20s);
  reader.join();
  EXPECT_EQ(ErrText(err), "");
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(received == data) << received.size() << " bytes received of " << data.size();
}

TEST(Listener, ManyPeersAtOnceAreAllServed) {
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.Listening()) << bridge.Process().Stderr();
  const int port = bridge.Port();
  asio::io_context io;
  std::vector<tcp::socket> peers;
  for (int i = 0; i < 40; ++i) peers.push_back(ConnectTo(io, "127.0.0.1", port));
  for (auto& p : peers) asio::write(p, asio::buffer(std::string("x")));
  for (auto& p : peers) EXPECT_TRUE(ClosedByServerWithin(p, 5000ms));
}

TEST(Listener, Ipv6LoopbackIsAccepted) {
  BridgeProcess bridge("::1");
  ASSERT_TRUE(bridge.Listening()) << bridge.Process().Stderr();
  const int port = bridge.Port();
  EXPECT_NE(bridge.Process().Stderr().find("Bridge Server Listening ::1:" + std::to_string(port)), std::string::npos);
  asio::io_context io;
  tcp::socket s = ConnectTo(io, "::1", port);
  asio::write(s, asio::buffer(std::string("x")));
  EXPECT_TRUE(ClosedByServerWithin(s, 5000ms));
}

struct ListenFailureCase {
  std::string name;
  std::string bind;
  bool occupyPort;
  std::string reason;  // part of the platform's reason in the "Listener %s" line
};

class ListenFailures : public testing::TestWithParam<ListenFailureCase> {};

TEST_P(ListenFailures, LogTheListenerLineAndKeepRunningUntilStopped) {
  const auto& c = GetParam();
  asio::io_context io;
  tcp::acceptor occupant(io);
  int port = FreeTcpPort();
  if (c.occupyPort) {
    occupant = tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = occupant.local_endpoint().port();
  }
  ChildProcess bridge(kExe, {"-bind", c.bind, "-port", std::to_string(port)});
  ASSERT_TRUE(bridge.WaitForStderr("ERROR Listener ")) << bridge.Stderr();
  EXPECT_NE(bridge.Stderr().find(c.reason), std::string::npos) << bridge.Stderr();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bridge.Running());
  bridge.Signal(SIGINT);
  EXPECT_EQ(bridge.Wait(10s), 0);
  EXPECT_NE(bridge.Stderr().find("KstConn  stopping!"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenFailures,
                         testing::Values(ListenFailureCase{"BusyPort", "127.0.0.1", true, "in use"},
                                         ListenFailureCase{"ForeignAddress", "192.0.2.1", false, "assign"},
                                         ListenFailureCase{"NotAnAddress", "no.such.host.invalid", false, "listen tcp"}),
                         [](const auto& info) { return info.param.name; });

// A port outside 1-65535, from the option or the configuration file, is refused with the
// port named, never wrapped into another port.
TEST(Listener, PortOutsideTheTcpRangeIsRefusedNotWrapped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string configPort;  // given in a configuration file when not empty
    std::string port;
  };
  const Case cases[] = {
      {"option above range", {"-port", "65537"}, "", "65537"},
      {"option zero", {"-port", "0"}, "", "0"},
      {"option far above", {"-port", "4294967297"}, "", "4294967297"},
      {"file above range", {}, "65536", "65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"-bind", "127.0.0.1"};
    if (!c.configPort.empty()) {
      dir.Write("config.json", R"({"bind_port": ")" + c.configPort + R"("})");
      args.insert(args.end(), {"-config", dir.File("config.json")});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess bridge(kExe, args);
    ASSERT_TRUE(bridge.WaitForStderr("ERROR Listener listen tcp 127.0.0.1:" + c.port + ": invalid port " + c.port))
        << bridge.Stderr();
    EXPECT_TRUE(bridge.Running());
    bridge.Signal(SIGINT);
    EXPECT_EQ(bridge.Wait(10s), 0);
  }
}

// A run of failed accepts (a full descriptor table) gives one line a second, not one per try.
TEST(Listener, AcceptFailuresAreLoggedAtMostOncePerIntervalWithTheCountLeftOut) {
  const auto lines = LoggedLines([] {
    AcceptFailureLog log(200ms);
    for (int i = 0; i < 5; ++i) log.Report("Too many open files");
    std::this_thread::sleep_for(250ms);
    log.Report("Too many open files");
    log.Report("Too many open files");
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR Listener Accept Fail Too many open files");
  EXPECT_EQ(lines[1], "ERROR Listener Accept Fail Too many open files (4 more since the last line)");
}

// With a loop per thread, a connection stays on the accepting loop unless another loop
// has fewer requests in hand: one request after another never wakes a second loop, nor do
// connections that sent nothing, and requests held at once are spread evenly.
TEST(Listener, LoopPerThreadMovesAConnectionOnlyToALoopWithFewerRequestsInHand) {
  std::mutex mutex;
  std::vector<std::thread::id> servedOn;
  auto recordThenWaitForPeer = [&](Conn& conn) -> asio::awaitable<Err> {
    std::uint8_t buf[16];
    std::size_t n = 0;
    if (Err err = co_await conn.Read(buf, sizeof buf, n)) co_return err;
    {
      std::lock_guard<std::mutex> lock(mutex);
      servedOn.push_back(std::this_thread::get_id());
    }
    co_return co_await conn.Read(buf, sizeof buf, n);  // held until the peer closes
  };
  auto waitForServed = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (servedOn.size() >= count || std::chrono::steady_clock::now() > deadline) return servedOn;
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  auto threadsOf = [](const std::vector<std::thread::id>& ids, std::size_t from) {
    std::map<std::thread::id, std::size_t> perThread;
    for (std::size_t i = from; i < ids.size(); ++i) ++perThread[ids[i]];
    return perThread;
  };

  const int port = FreeTcpPort();
  KSTService service("127.0.0.1:" + std::to_string(port), recordThenWaitForPeer, LoopSharing::LoopPerThread);
  ASSERT_FALSE(service.Start());
  asio::io_context io;
  const std::size_t loops = KSTService::LoopThreadCount();

  // Silent connections held open, then requests one after another: all on one loop.
  std::vector<tcp::socket> silent;
  for (std::size_t i = 0; i < 4 * loops; ++i) silent.push_back(ConnectTo(io, "127.0.0.1", port));
  constexpr std::size_t kOneAtATime = 20;
  for (std::size_t i = 0; i < kOneAtATime; ++i) {
    tcp::socket s = ConnectTo(io, "127.0.0.1", port);
    asio::write(s, asio::buffer("x", 1));
    ASSERT_EQ(waitForServed(i + 1).size(), i + 1);
    s.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(ClosedByServerWithin(s, 5000ms));
  }
  EXPECT_EQ(threadsOf(waitForServed(kOneAtATime), 0).size(), 1u);

  // Requests held at once: each new one goes to a loop with the fewest in hand.
  const std::size_t held = 4 * loops;
  std::vector<tcp::socket> busy;
  for (std::size_t i = 0; i < held; ++i) {
    busy.push_back(ConnectTo(io, "127.0.0.1", port));
    asio::write(busy.back(), asio::buffer("x", 1));
    ASSERT_EQ(waitForServed(kOneAtATime + i + 1).size(), kOneAtATime + i + 1);
  }
  const auto perThread = threadsOf(waitForServed(kOneAtATime + held), kOneAtATime);
  EXPECT_EQ(perThread.size(), loops);
  for (const auto& [thread, count] : perThread) EXPECT_EQ(count, held / loops);
}

TEST(Listener, PortThatIsNoPortGivesTheListenerLine) {
  ChildProcess bridge(kExe, {"-bind", "127.0.0.1", "-port", "notaport"});
  ASSERT_TRUE(bridge.WaitForStderr("ERROR Listener listen tcp 127.0.0.1:notaport")) << bridge.Stderr();
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(10s), 0);
}

}  // namespace

namespace {

// The production build run from a console: once start-up holds the service logger,
// information and error lines are console lines ("I: "/"E: " and the time, no date);
// lines written before that keep the standard logger's date and level word.
TEST(ProductionConsole, ServiceLoggerLinesAfterStartUpAndNoDebugLines) {
  BridgeProcess bridge("127.0.0.1", ROVOVU_PROD_EXE);
  ASSERT_TRUE(bridge.Listening()) << bridge.Process().Stderr();
  const int port = bridge.Port();
  {
    asio::io_context io;
    tcp::socket s = ConnectTo(io, "127.0.0.1", port);
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(ClosedByServerWithin(s, 5000ms));
  }
  bridge.Process().Signal(SIGINT);
  EXPECT_EQ(bridge.Process().Wait(10s), 0);
  const std::string err = bridge.Process().Stderr();
  const std::string prefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)" + prefix + "INFO Kestrani Oil Socket Bridge "))) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)I: \d{2}:\d{2}:\d{2} Bridge Server Listening 127\.0\.0\.1:)")))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)I: \d{2}:\d{2}:\d{2} KstConn  stopping!\n)"))) << err;
  EXPECT_EQ(err.find("INFO Bridge Server Listening"), std::string::npos) << err;
  for (const char* debugLine : {"Debug ", "Running in terminal.", "Waiting Connection"})
    EXPECT_EQ(err.find(debugLine), std::string::npos) << debugLine << "\n" << err;
}

}  // namespace
