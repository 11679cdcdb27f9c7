// The operator metrics endpoint: a bounded cpp-httplib server, its two routes and the
// health check behind /healthz.
#include "service/metrics_server.h"

// asio before httplib: on Windows asio must see the socket headers first.
#include "service/listener.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <vector>

#include "log_utils.h"
#include "platform/platform.h"

namespace {

// httplib's task queue with a fixed number of threads and a bounded queue: while it is
// full the accepting thread waits, and further clients wait in the listen backlog.
class BoundedTaskQueue final : public httplib::TaskQueue {
 public:
  BoundedTaskQueue(std::size_t threads, std::size_t capacity) : capacity_(capacity) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    roomFreed_.wait(lock, [this] { return jobs_.size() < capacity_ || stopping_; });
    jobs_.push_back(std::move(fn));
    jobAdded_.notify_one();
  }

  // Serves what is queued (each job closes its connection), then joins the threads.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    jobAdded_.notify_all();
    roomFreed_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        jobAdded_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      roomFreed_.notify_one();
      job();
    }
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable jobAdded_;
  std::condition_variable roomFreed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// "host:port" into the host httplib binds and a port of 1-65535.
Err SplitListenAddress(const std::string& address, std::string& host, int& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return MakeErr(Sprintf("listen tcp %s: missing port in address", address));
  host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  const bool digits = !portText.empty() && portText.size() <= 5 &&
                      portText.find_first_not_of("0123456789") == std::string::npos;
  port = digits ? std::stoi(portText) : 0;
  if (port < 1 || port > 65535)
    return MakeErr(Sprintf("listen tcp %s: invalid port %s (must be 1-65535)", address, portText));
  return std::nullopt;
}

// httplib tells only that binding failed; the bridge's own listener code names the cause.
std::string BindFailure(const std::string& address) {
  asio::io_context io;
  std::shared_ptr<asio::ip::tcp::acceptor> probe;
  if (Err err = ListenTCP(io, address, probe)) return err->text;
  return Sprintf("listen tcp %s: cannot bind", address);
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

bool HealthCheck::FreshSuccess() const {
  const Metrics::DbOutcome last = metrics_.LastDbOutcome();
  return last.known && last.ok && Metrics::Clock::now() - last.at <= kFreshFor;
}

Err HealthCheck::Check() {
  if (!sources_.listening || !sources_.listening()) return MakeErr("listener: not listening");
  if (FreshSuccess()) return std::nullopt;
  std::lock_guard<std::mutex> lock(pingMutex_);
  if (FreshSuccess()) return std::nullopt;  // another check has just pinged
  const Err err = sources_.pingDatabase ? sources_.pingDatabase() : MakeErr("sql: database is closed");
  metrics_.RecordDbOutcome(!err);
  if (err) return MakeErr(OneLine("database: " + err->text));
  return std::nullopt;
}

struct MetricsServer::Server {
  httplib::Server http;
  std::atomic<bool> finished{false};
};

MetricsServer::MetricsServer(Metrics& metrics, HealthSources health)
    : metrics_(metrics), health_(metrics, std::move(health)) {}

MetricsServer::~MetricsServer() { Stop(); }

Err MetricsServer::Start(const std::string& address) {
  std::string host;
  int port = 0;
  if (Err err = SplitListenAddress(address, host, port)) return err;

  auto server = std::make_unique<Server>();
  httplib::Server& http = server->http;
  http.new_task_queue = [] { return new BoundedTaskQueue(kThreads, kQueued); };
  http.set_read_timeout(kReadTimeout);
  http.set_write_timeout(kWriteTimeout);
  // One request per connection: no idle kept-alive connection ever holds a thread.
  http.set_keep_alive_max_count(1);
  http.set_payload_max_length(kMaxBodyBytes);
  // The same address reuse as the ECR listener: never a second listener on a port in use.
  http.set_socket_options([](socket_t sock) {
    if (!platform::ListenerReusesAddress()) return;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_.Exposition(), "text/plain; version=0.0.4");
  });
  http.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    const Err err = health_.Check();
    if (err) res.status = 503;
    res.set_content(err ? err->text + "\n" : std::string("ok\n"), "text/plain; charset=utf-8");
  });
  if (!http.bind_to_port(host, port)) return MakeErr(BindFailure(address));

  server_ = std::move(server);
  Server* running = server_.get();
  try {
    thread_ = std::thread([running] {
      try {
        if (!running->http.listen_after_bind()) LOGError("Metrics Listener %s", std::string("accept failed"));
      } catch (const std::exception& e) {
        LOGError("Metrics Listener %s", std::string(e.what()));
      } catch (...) {
        LOGError("Metrics Listener %s", std::string("unknown exception"));
      }
      running->finished = true;
    });
  } catch (const std::system_error& e) {
    server_.reset();
    return MakeErr(Sprintf("listen tcp %s: %s", address, std::string(e.what())));
  }
  return std::nullopt;
}

void MetricsServer::Stop() {
  if (!server_) return;
  // The server counts as running only once its thread has got going; stopping it before
  // would leave that thread accepting for ever.
  while (!server_->finished && !server_->http.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->finished) server_->http.stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}
