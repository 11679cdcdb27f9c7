// The listener: Start/Stop, the accept loop, the hand-over of a connection to a loop and
// the life of each connection, all on a fixed set of event-loop threads.
#include "service/listener.h"

#include <algorithm>
#include <exception>

#include "log_utils.h"
#include "platform/stderr_lines.h"

namespace {

using namespace std::chrono_literals;

// Pause before accepting again after a failed accept (out of descriptors, say).
constexpr auto kAcceptRetryDelay = 100ms;

// Logs what ended a connection task or a loop thread by an exception.
void LogTaskFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    LOGError("Connection task %s", std::string(e.what()));
  } catch (...) {
    LOGError("Connection task %s", std::string("unknown exception"));
  }
}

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

// A port of decimal digits must be 1-65535; a service name is left to the resolver.
Err CheckPort(const std::string& address, const std::string& port) {
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  if (digits.empty() || digits.size() > 5 || std::stol(digits) > 65535)
    return MakeErr(Sprintf("listen tcp %s: invalid port %s (must be 1-65535)", address, port));
  return std::nullopt;
}

// Gives the accepted `socket` to the loop of `target`. False where the platform cannot
// take it off the accepting loop: it then stays there, open; and if it cannot join the
// target loop, the connection is closed.
bool MoveSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer, asio::io_context& target) {
  asio::error_code ec;
  const auto handle = socket.release(ec);
  if (ec) return false;
  asio::ip::tcp::socket moved(target);
  moved.assign(peer.protocol(), handle, ec);
  if (ec) {
    platform::CloseSocketHandle(static_cast<std::intptr_t>(handle));
    return false;
  }
  socket = std::move(moved);
  return true;
}

}  // namespace

void AcceptFailureLog::Report(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (logged_ && now - last_ < every_) {
    ++leftOut_;
    return;
  }
  std::string text = reason;
  if (leftOut_ > 0) text += Sprintf(" (%d more since the last line)", leftOut_);
  LOGError("Listener Accept Fail %s", text);
  logged_ = true;
  last_ = now;
  leftOut_ = 0;
}

KSTService::KSTService(std::string listenAddress, RequestHandler handler, LoopSharing sharing)
    : listenAddress_(std::move(listenAddress)), handler_(std::move(handler)), sharing_(sharing) {
  const std::size_t loops = sharing_ == LoopSharing::LoopPerThread ? LoopThreadCount() : 1;
  for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<EventLoop>());
}

KSTService::~KSTService() {
  for (auto& loop : loops_) loop->io.stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : loopThreads_) t.join();
}

std::size_t KSTService::LoopThreadCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

Err KSTService::Start() {
  if (platform::Interactive())
    LOGDebug("Running in terminal.");
  else
    LOGDebug("Running under service manager.");
  try {
    acceptThread_ = std::thread([this] {
      try {
        run();
      } catch (...) {
        LogTaskFailure(std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    return MakeErr(e.what());
  }
  return std::nullopt;
}

// Nothing to stop: the process ends when the service manager's run returns.
void KSTService::Stop() { LOGInfo("KstConn  stopping!"); }

Err ListenTCP(asio::io_context& io, const std::string& address,
              std::shared_ptr<asio::ip::tcp::acceptor>& out) {
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    return MakeErr(Sprintf("listen tcp %s: missing port in address", address));
  if (Err err = CheckPort(address, port)) return err;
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
  LOGInfo("Bridge Server Listening %s", listenAddress_);
  EventLoop& first = *loops_.front();
  if (Err err = ListenTCP(first.io, listenAddress_, listener_)) {
    LOGError("Listener %s", err->text);
    return;
  }
  listening_.store(true, std::memory_order_release);
  StartLoopThreads();
  asio::co_spawn(first.io, AcceptLoop(), LogTaskFailure);
  RunLoopThread(first);
}

// The other threads (the caller's runs the first loop): one per loop of its own, or all
// on the first loop. A loop whose thread could not start is dropped before anything is
// accepted.
void KSTService::StartLoopThreads() {
  for (std::size_t i = 1; i < LoopThreadCount(); ++i) {
    try {
      EventLoop& loop = loops_.size() > 1 ? *loops_[i] : *loops_.front();
      loopThreads_.emplace_back([this, &loop] { RunLoopThread(loop); });
    } catch (const std::system_error& e) {
      LOGError("Connection task %s", std::string(e.what()));
      if (loops_.size() > 1) loops_.resize(i);
      return;
    }
  }
}

// A loop thread survives whatever a handler throws: it logs and goes on serving. It keeps
// running while its loop has nothing to do yet (its accept loop starts after the threads).
// The log lines of one handler are written together when it returns.
void KSTService::RunLoopThread(EventLoop& loop) {
  auto work = asio::make_work_guard(loop.io);
  platform::StderrLineBatch lines;
  for (;;) {
    try {
      while (loop.io.run_one() > 0) lines.Flush();
      return;
    } catch (...) {
      lines.Flush();
      LogTaskFailure(std::current_exception());
    }
  }
}

asio::awaitable<void> KSTService::AcceptLoop() {
  EventLoop& first = *loops_.front();
  asio::steady_timer retry(first.io);
  for (;;) {
    LOGDebug("Waiting Connection");
    asio::error_code ec;
    asio::ip::tcp::endpoint peer;
    asio::ip::tcp::socket socket =
        co_await listener_->async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      acceptFailures_.Report(ec.message());
      retry.expires_after(kAcceptRetryDelay);
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    EventLoop* loop = &LoopForNewConnection();
    if (loop != &first && !MoveSocket(socket, peer, loop->io)) {
      if (!socket.is_open()) continue;  // lost on the way: nothing to serve
      loop = &first;
    }
    asio::co_spawn(loop->io, ServeConnection(std::move(socket), peer, *loop), LogTaskFailure);
  }
}

KSTService::EventLoop& KSTService::LoopForNewConnection() {
  EventLoop* best = loops_.front().get();
  std::size_t fewest = best->requestsInHand.load(std::memory_order_relaxed);
  for (auto& loop : loops_) {
    const std::size_t busy = loop->requestsInHand.load(std::memory_order_relaxed);
    if (busy < fewest) {
      best = loop.get();
      fewest = busy;
    }
  }
  return *best;
}

asio::awaitable<void> KSTService::ServeConnection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                                  EventLoop& loop) {
  Conn conn(std::move(socket), peer, &loop.requestsInHand);
  co_await HandleConn(conn);
}

asio::awaitable<void> KSTService::HandleConn(Conn& conn) {
  if (handler_) {
    if (Err err = co_await handler_(conn)) LOGError("Processing Connection Request Error %s", err->text);
  }
  conn.Close();
}
