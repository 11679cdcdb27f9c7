// The bridge listener: Start/Stop, the accept loop and the life of each connection.
#include "kst_service.h"

#include <chrono>

#include "config.h"
#include "log_utils.h"
#include "request_handler.h"

KSTService::KSTService() : handler(ProcessConnection) {}

KSTService::~KSTService() {
  io_.stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::unique_lock<std::mutex> lock(loopMutex_);
  loopDone_.wait(lock, [this] { return loopThreads_ == 0; });
}

std::string KSTService::ListenAddress() {
  return Sprintf("%s:%s", glSysConfig.BindIP, glSysConfig.BindPort);
}

Err KSTService::Start() {
  if (platform::Interactive())
    LOGDebug("Running in terminal.");
  else
    LOGDebug("Running under service manager.");
  exit = std::make_shared<StopSignal>();
  acceptThread_ = std::thread([this] { run(); });
  return std::nullopt;
}

Err KSTService::Stop() {
  LOGInfo("KstConn  stopping!");
  if (exit) exit->Close();
  return std::nullopt;
}

namespace {

// Splits "host:port" at the last colon; brackets around an IPv6 host are dropped.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

Err ListenTCP(asio::io_context& io, const std::string& address,
              std::shared_ptr<asio::ip::tcp::acceptor>& out) {
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    return MakeErr(Sprintf("listen tcp %s: missing port in address", address));
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  auto flags = asio::ip::resolver_base::passive;
  auto results = host.empty() ? resolver.resolve(asio::ip::tcp::v4(), "", port, flags, ec)
                              : resolver.resolve(host, port, flags, ec);
  if (ec) return MakeErr(Sprintf("listen tcp %s: %s", address, ec.message()));
  asio::error_code lastError = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io);
    const auto ep = entry.endpoint();
    acceptor->open(ep.protocol(), ec);
    if (!ec && platform::ListenerReusesAddress())
      acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      out = acceptor;
      return std::nullopt;
    }
    lastError = ec;
  }
  return MakeErr(Sprintf("listen tcp %s: %s", address, lastError.message()));
}

void KSTService::run() {
  LOGInfo("Starting OS: %s Architecture: %s", "windows", "386");
  const std::string address = ListenAddress();
  LOGInfo("Bridge Server Listening %s", address);
  std::shared_ptr<asio::ip::tcp::acceptor> listener;
  if (Err err = ListenTCP(io_, address, listener)) {
    LOGError("Listener %s", err->text);
    return;
  }
  svr = listener;
  asio::error_code ec;
  const auto local = listener->local_endpoint(ec);
  if (!ec) protocol_ = local.protocol();
  AcceptNext();
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    ++loopThreads_;
  }
  RunLoop();
}

namespace {
// Threads kept waiting for the next connection; more than these leave the loop.
constexpr std::size_t kMaxSpareLoopThreads = 16;
}  // namespace

void KSTService::RunLoop() {
  while (!io_.stopped()) {
    io_.run_one();
    std::lock_guard<std::mutex> lock(loopMutex_);
    if (loopThreads_ - busyThreads_ > kMaxSpareLoopThreads) break;
  }
  std::lock_guard<std::mutex> lock(loopMutex_);
  --loopThreads_;
  loopDone_.notify_all();
}

void KSTService::AcceptNext() {
  LOGDebug("Waiting Connection");
  // Accepted sockets belong to the task context, which no thread runs: the end of a
  // connection (our shutdown, the peer's close) then wakes no loop thread.
  svr->async_accept(taskIo_, [this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      LOGError("Listener Accept Fail %s", ec.message());
      // Out of descriptors and the like: give the system a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      AcceptNext();
      return;
    }
    // The next accept is armed first, so another loop thread takes it while this one serves.
    AcceptNext();
    auto conn = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    // A till sends its request right after connecting; when it is already here, serve it
    // now instead of another round through the event loop.
    asio::error_code availableError;
    if (conn->available(availableError) > 0 && !availableError)
      Serve(conn);
    else
      WaitReadableThenServe(conn);
  });
}

// A silent peer costs a socket and a pending wait, no thread: the connection task starts
// once the peer has sent something (or closed), and then reads as a blocking handler.
void KSTService::WaitReadableThenServe(std::shared_ptr<asio::ip::tcp::socket> socket) {
  // The wait needs the event loop; the task gets the socket back before it runs.
  auto waiting = std::make_shared<asio::ip::tcp::socket>(MoveToContext(*socket, io_));
  if (&waiting->get_executor().context() != &io_) {
    // Not movable on this platform (no loop could report it): serve it with a blocking read.
    Serve(waiting);
    return;
  }
  waiting->async_wait(asio::ip::tcp::socket::wait_read,
                      [this, waiting](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    Serve(std::make_shared<asio::ip::tcp::socket>(MoveToContext(*waiting, taskIo_)));
  });
}

// The connection task runs on the loop thread that saw the request arrive, so serving it
// costs no thread start and no hand-over. A spare thread is started only when every loop
// thread is busy; there is no upper limit, and idle ones are kept for the next requests.
void KSTService::Serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
  bool needSpare = false;
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    ++busyThreads_;
    needSpare = busyThreads_ == loopThreads_;
    if (needSpare) ++loopThreads_;
  }
  if (needSpare) {
    try {
      std::thread([this] { RunLoop(); }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: this connection is still served; the others wait for a free thread.
      LOGError("Connection task %s", std::string(e.what()));
      std::lock_guard<std::mutex> lock(loopMutex_);
      --loopThreads_;
    }
  }
  {
    Conn conn(std::move(*socket));
    (void)HandleConn(conn);
  }
  std::lock_guard<std::mutex> lock(loopMutex_);
  --busyThreads_;
}

Err KSTService::HandleConn(Conn& conn) {
  if (Err err = handler(conn)) LOGError("Processing Connection Request Error %s", err->text);
  conn.Close();
  return std::nullopt;
}

// Re-registers a socket with another context (the event loop or the task context). When
// the platform cannot move it, it stays where it is: still served and closed, only maybe
// with a needless wake-up of a loop thread at its end.
asio::ip::tcp::socket KSTService::MoveToContext(asio::ip::tcp::socket& socket,
                                                asio::io_context& target) {
  asio::error_code ec;
  const auto handle = socket.release(ec);
  if (ec) return std::move(socket);
  asio::ip::tcp::socket moved(target);
  moved.assign(protocol_, handle, ec);
  if (!ec) return moved;
  // Cannot register it there: back to the loop, so it is still served and closed.
  asio::ip::tcp::socket back(io_);
  back.assign(protocol_, handle, ec);
  if (ec) LOGError("Connection task %s", ec.message());
  return back;
}
