// The listener KSTService: the service object the service manager starts and stops, and
// its event loops: one per thread, the first accepting and handing a connection to the
// least loaded loop, or one that all threads serve.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "platform/platform.h"
#include "service/connection.h"

// The request handler slot: handles one connection, never closes it.
using RequestHandler = std::function<asio::awaitable<Err>(Conn& conn)>;

// "Listener Accept Fail %s" at most once a second, with the count of the failures left
// out since the last line, so that a full descriptor table does not flood the log. One
// for all event loops (any thread may report).
class AcceptFailureLog {
 public:
  explicit AcceptFailureLog(std::chrono::milliseconds every = std::chrono::seconds(1)) : every_(every) {}
  void Report(const std::string& reason);

 private:
  std::mutex mutex_;
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point last_;
  bool logged_ = false;
  std::uint64_t leftOut_ = 0;
};

// How the loop threads share the work. With a loop of its own per thread, the first loop
// accepts; it serves a new connection itself unless another loop has fewer requests in
// hand, to which it then moves it, and that loop reads, answers and closes it. Connections
// that have sent nothing do not count, so idle ones never cause a move. This suits only a
// handler that never blocks its thread, since the connections of a blocked loop wait with
// it. Where an accepted socket cannot move between loops, connections stay on the first.
enum class LoopSharing { OneSharedLoop, LoopPerThread };

class KSTService : public platform::ServiceHooks {
 public:
  // Once started, listens on `listenAddress` ("host:port") and hands every accepted
  // connection to `handler`; with no handler a connection is closed at once.
  KSTService(std::string listenAddress, RequestHandler handler,
             LoopSharing sharing = LoopSharing::OneSharedLoop);
  ~KSTService() override;
  KSTService(const KSTService&) = delete;
  KSTService& operator=(const KSTService&) = delete;

  Err Start() override;
  void Stop() override;

  // Listens and serves the event loop (on the task Start launches).
  void run();
  // Body of one connection task: the handler once, then close.
  asio::awaitable<void> HandleConn(Conn& conn);

  // Threads serving the event loops: about the number of cores, whatever the load.
  static std::size_t LoopThreadCount();
  // Whether the listener is open (any task may ask).
  bool Listening() const { return listening_.load(std::memory_order_acquire); }

 private:
  // One event loop: its context and how many of its connections have a request in hand.
  struct EventLoop {
    std::atomic<std::size_t> requestsInHand{0};  // first: connections left in `io` count down
    asio::io_context io;
  };

  asio::awaitable<void> AcceptLoop();
  // The loop a new connection goes to: the one with the fewest requests in hand, the
  // accepting (first) one on a tie.
  EventLoop& LoopForNewConnection();
  asio::awaitable<void> ServeConnection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        EventLoop& loop);
  void StartLoopThreads();
  void RunLoopThread(EventLoop& loop);

  const std::string listenAddress_;
  const RequestHandler handler_;
  const LoopSharing sharing_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::shared_ptr<asio::ip::tcp::acceptor> listener_;  // on the first loop
  AcceptFailureLog acceptFailures_;
  std::atomic<bool> listening_{false};
  std::thread acceptThread_;
  std::vector<std::thread> loopThreads_;
};

// Opens a listening acceptor on "host:port" text; the host may be empty (wildcard),
// an IPv4 or IPv6 address (IPv6 optionally in brackets) or a name. A numeric port must
// lie in 1-65535.
Err ListenTCP(asio::io_context& io, const std::string& address,
              std::shared_ptr<asio::ip::tcp::acceptor>& out);
