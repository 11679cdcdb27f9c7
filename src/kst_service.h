// The service object KSTService: what the service manager starts and stops.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "error.h"
#include "forecourt_db.h"
#include "platform/platform.h"

// The stop signal: a channel that carries no values, closed once. Nothing waits on it:
// the process ends when the service manager's run returns.
class StopSignal {
 public:
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

 private:
  std::atomic<bool> closed_{false};
};

// The request handler slot: handles one connection, never closes it.
using RequestHandler = std::function<Err(Conn& conn)>;

class KSTService : public platform::ServiceHooks {
 public:
  KSTService();
  ~KSTService() override;

  Err Start() override;
  Err Stop() override;

  // The accept loop (runs in the task Start launches).
  void run();
  // Body of one connection task: the handler once, then close.
  Err HandleConn(Conn& conn);

  // Forecourt database (implemented with the database code).
  Err ConnectPsqlDB();
  PumpReadResult ReadPumpData();
  Err SetPumpSale(const std::string& saleIDStr);

  // Listen address "BindIP:BindPort" of the live configuration.
  static std::string ListenAddress();

  std::shared_ptr<asio::ip::tcp::acceptor> svr;  // set by the accept loop
  std::shared_ptr<StopSignal> exit;              // created by Start, closed by Stop
  std::shared_ptr<ForecourtDb> db;               // set at start-up

  RequestHandler handler;  // the request-handler slot

 private:
  void AcceptNext();
  void WaitReadableThenServe(std::shared_ptr<asio::ip::tcp::socket> socket);
  // One thread of the event loop; it leaves when too many threads stand idle.
  void RunLoop();
  // Runs the connection task on the calling loop thread, after making sure another
  // thread keeps the loop going meanwhile.
  void Serve(std::shared_ptr<asio::ip::tcp::socket> socket);
  asio::ip::tcp::socket MoveToContext(asio::ip::tcp::socket& socket, asio::io_context& target);

  asio::io_context io_;
  // Holds the accepted sockets while they are not waited on; never run, the connection
  // tasks' I/O is blocking.
  asio::io_context taskIo_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // of the listening socket
  std::thread acceptThread_;
  std::mutex loopMutex_;
  std::condition_variable loopDone_;
  std::size_t loopThreads_ = 0;  // threads running the event loop
  std::size_t busyThreads_ = 0;  // of them, inside a connection task
};

// Opens a listening acceptor on "host:port" text; the host may be empty (wildcard),
// an IPv4 or IPv6 address (IPv6 optionally in brackets) or a name.
Err ListenTCP(asio::io_context& io, const std::string& address,
              std::shared_ptr<asio::ip::tcp::acceptor>& out);
