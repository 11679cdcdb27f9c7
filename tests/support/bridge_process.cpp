// Test support: starting the bridge on a free port and one exchange with it.
#include "bridge_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pg_cluster.h"

// port_ is declared before process_, so the free port is known when the bridge is started with it.
// listening_ is declared last, so it is read only once the process exists.
BridgeProcess::BridgeProcess(const std::string& host, const std::string& exe)
    : port_(FreeTcpPort()),
      process_(std::make_unique<ChildProcess>(exe, std::vector<std::string>{"-bind", host, "-port",
                                                                             std::to_string(port_)})),
      listening_(process_->WaitForStderr("Bridge Server Listening")) {}

// dir_ is built before this body runs. The copy named RovOvuConn and pgpass.conf beside it both
// exist before the bridge starts.
BridgeWithDatabase::BridgeWithDatabase(const PgCluster& db, const std::string& exe) {
  const std::string copy = dir_.File("RovOvuConn");
  std::filesystem::copy_file(exe, copy);
  db.WritePassFile(dir_.File("pgpass.conf"));
  bridge_ = std::make_unique<BridgeProcess>("127.0.0.1", copy);
}

Bytes ExchangeWithBridge(int port, const Bytes& request) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // A refused connect while the bridge is still binding is retried every 50 ms. The socket is
    // closed first, so each attempt starts afresh.
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec || std::chrono::steady_clock::now() > deadline) break;
    s.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(ec) << ec.message();
  if (ec) return {};
  // SO_RCVTIMEO makes a blocked read_some return with an error after 30 s. That ends the read
  // loop, and the eof check below then fails.
  timeval tv{30, 0};  // a bridge that never closes fails the test instead of hanging it
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(s, asio::buffer(request), ec);
  Bytes got;
  std::uint8_t buf[4096];
  for (;;) {
    // Bytes delivered by the call that also reports an error are still kept. The first error ends
    // the loop, and eof is the expected one.
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.insert(got.end(), buf, buf + n);
    if (ec) break;
  }
  EXPECT_EQ(ec, asio::error::eof) << ec.message();  // closed by the bridge
  return got;
}
