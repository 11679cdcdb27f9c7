// The bridge listener: Start/Stop, the accept loop and the life of each connection.
#include "kst_service.h"

#include <chrono>

#include "config.h"
#include "log_utils.h"

void StopSignal::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void StopSignal::Wait() const {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return closed_; });
}

KSTService::KSTService() : handler([](Conn&) -> Err { return std::nullopt; }) {}

KSTService::~KSTService() {
  io_.stop();
  if (acceptThread_.joinable()) acceptThread_.join();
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
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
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
  AcceptNext();
  io_.run();
}

void KSTService::AcceptNext() {
  LOGDebug("Waiting Connection");
  svr->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      LOGError("Listener Accept Fail %s", ec.message());
      // Out of descriptors and the like: give the system a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      WaitReadableThenServe(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
    }
    AcceptNext();
  });
}

// A silent peer costs a socket and a pending wait, no thread: the connection task starts
// once the peer has sent something (or closed), and then reads as a blocking handler.
void KSTService::WaitReadableThenServe(std::shared_ptr<asio::ip::tcp::socket> socket) {
  socket->async_wait(asio::ip::tcp::socket::wait_read, [this, socket](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    std::thread([this, socket] {
      Conn conn(std::move(*socket));
      (void)HandleConn(conn);
    }).detach();
  });
}

Err KSTService::HandleConn(Conn& conn) {
  if (Err err = handler(conn)) LOGError("Processing Connection Request Error %s", err->text);
  conn.Close();
  return std::nullopt;
}
