// The operator metrics endpoint: a small HTTP server with /metrics (Prometheus text) and
// /healthz, on threads of its own, off the ECR request path.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "error.h"
#include "metrics/metrics.h"

// What the health check asks besides the metrics' own record of the database.
struct HealthSources {
  std::function<bool()> listening;   // whether the ECR listener is open
  std::function<Err()> pingDatabase;  // one round trip to the forecourt database now
};

// /healthz: healthy while the ECR listener is open and the database answered lately. The
// last database call of a request counts for kFreshFor; when it failed, or is older, or
// none was made, the check pings the database itself (one ping at a time).
class HealthCheck {
 public:
  static constexpr std::chrono::seconds kFreshFor{30};

  HealthCheck(Metrics& metrics, HealthSources sources) : metrics_(metrics), sources_(std::move(sources)) {}
  // None when healthy, otherwise the one-line reason ("listener: ...", "database: ...").
  Err Check();

 private:
  bool FreshSuccess() const;

  Metrics& metrics_;
  HealthSources sources_;
  std::mutex pingMutex_;
};

class MetricsServer {
 public:
  // Worker threads and accepted connections waiting for one; beyond that the acceptor
  // waits, and further clients wait in the listen backlog.
  static constexpr std::size_t kThreads = 2;
  static constexpr std::size_t kQueued = 8;
  static constexpr std::chrono::seconds kReadTimeout{3};
  static constexpr std::chrono::seconds kWriteTimeout{3};
  static constexpr std::size_t kMaxBodyBytes = 1024;

  MetricsServer(Metrics& metrics, HealthSources health);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds "host:port" (an IPv6 host in brackets; an empty host is every IPv4 address) and
  // serves on threads of its own. The error names the address and the cause.
  Err Start(const std::string& address);
  // Stops serving and joins the threads.
  void Stop();

 private:
  struct Server;
  Metrics& metrics_;
  HealthCheck health_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};
