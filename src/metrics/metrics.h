// Operator metrics: lock-free counters of the request path, database and update state, and
// their Prometheus text exposition.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "forecourt/pg_pool.h"
#include "protocol/tlv.h"
#include "update/update_outcome.h"

// Every counter below is one std::atomic; the request path must never take a lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

namespace metrics {

// Label values are fixed at build time: a peer's unknown operation or command lands in
// "other", so no request can add a series.
enum class Operation : std::uint8_t { Vem, Other, kCount };
enum class Command : std::uint8_t { Trade, SetFlow, Other, None, kCount };
enum class Code : std::uint8_t { Code000, Code375, Code376, Other, None, kCount };
enum class Refusal : std::uint8_t { BadFrame, BadVersion, Class, Decode, kCount };
enum class DbCall : std::uint8_t { Read, Mark, kCount };

Operation OperationOf(std::string_view operation);
Command CommandOf(std::string_view command);
Code CodeOf(std::string_view code);
// Why the frame check refused the bytes of one read: at its version byte (long enough,
// start byte right, version neither 1 nor 2), or for anything else about the frame.
Refusal FrameRefusal(const std::uint8_t* data, std::size_t n);

// Upper bounds of the request duration buckets: answers take milliseconds, a database that
// makes a request wait for it takes seconds.
struct Bucket {
  const char* le;
  std::chrono::nanoseconds bound;
};
inline constexpr std::array<Bucket, 14> kDurationBuckets = {{
    {"0.0005", std::chrono::microseconds(500)},
    {"0.001", std::chrono::milliseconds(1)},
    {"0.0025", std::chrono::microseconds(2500)},
    {"0.005", std::chrono::milliseconds(5)},
    {"0.01", std::chrono::milliseconds(10)},
    {"0.025", std::chrono::milliseconds(25)},
    {"0.05", std::chrono::milliseconds(50)},
    {"0.1", std::chrono::milliseconds(100)},
    {"0.25", std::chrono::milliseconds(250)},
    {"0.5", std::chrono::milliseconds(500)},
    {"1", std::chrono::seconds(1)},
    {"2.5", std::chrono::milliseconds(2500)},
    {"5", std::chrono::seconds(5)},
    {"10", std::chrono::seconds(10)},
}};

}  // namespace metrics

// What the constant rovovu_build_info series carries.
struct BuildInfo {
  std::string version;
  std::string buildDate;
  std::string runMode;
};

class Metrics {
 public:
  using Clock = std::chrono::steady_clock;

  Metrics(BuildInfo build, std::chrono::system_clock::time_point processStart);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The request path: relaxed atomic increments, no lock, no allocation.
  void CountRequest(metrics::Operation operation, metrics::Command command, metrics::Code code,
                    Clock::duration took);
  void CountRefused(metrics::Refusal reason);
  void CountReadError();
  // One read or marking against the database: a failure is counted, and either outcome
  // becomes the last known state of the database.
  void RecordDbCall(metrics::DbCall call, bool ok);
  // A ping (at start-up, or by the health check): only the last known state.
  void RecordDbOutcome(bool ok);

  struct DbOutcome {
    bool known = false;
    bool ok = false;
    Clock::time_point at;
  };
  DbOutcome LastDbOutcome() const;

  void RecordUpdateCheck(UpdateCheckOutcome outcome, std::chrono::system_clock::time_point at);

  // Where the pool gauges come from; set by start-up before the endpoint serves.
  void SetPoolStatsSource(std::function<pg::PoolStats()> source) { poolStats_ = std::move(source); }

  // Every series in the Prometheus text exposition format 0.0.4.
  std::string Exposition() const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  static constexpr std::size_t kOperations = static_cast<std::size_t>(metrics::Operation::kCount);
  static constexpr std::size_t kCommands = static_cast<std::size_t>(metrics::Command::kCount);
  static constexpr std::size_t kCodes = static_cast<std::size_t>(metrics::Code::kCount);
  static constexpr std::size_t kRefusals = static_cast<std::size_t>(metrics::Refusal::kCount);
  static constexpr std::size_t kDbCalls = static_cast<std::size_t>(metrics::DbCall::kCount);
  static constexpr int kUpdateNotRun = -1;

  void AppendRequests(std::string& out) const;
  void AppendDurations(std::string& out) const;
  void AppendRefusalsAndReadErrors(std::string& out) const;
  void AppendDatabase(std::string& out) const;
  void AppendUpdateCheck(std::string& out) const;
  void AppendBuildAndProcess(std::string& out) const;

  const BuildInfo build_;
  const std::chrono::system_clock::time_point processStart_;
  std::function<pg::PoolStats()> poolStats_;

  Counter requests_[kOperations][kCommands][kCodes] = {};
  Counter durationBuckets_[metrics::kDurationBuckets.size() + 1] = {};  // the last one is +Inf
  Counter durationSumNs_{0};
  Counter refused_[kRefusals] = {};
  Counter readErrors_{0};
  Counter dbErrors_[kDbCalls] = {};
  // ((milliseconds of the steady clock + 1) << 1) | ok; 0 while nothing is known.
  std::atomic<std::int64_t> lastDb_{0};
  std::atomic<int> updateOutcome_{kUpdateNotRun};
  std::atomic<std::int64_t> updateAtSeconds_{0};
};

// Follows one request through the handler from the moment it was read, and counts it when
// the handler is done with it: as refused, or as handled with its operation, command,
// response code and duration. Does nothing without a metrics object.
class RequestMeter {
 public:
  explicit RequestMeter(Metrics* metrics);
  ~RequestMeter();
  RequestMeter(const RequestMeter&) = delete;
  RequestMeter& operator=(const RequestMeter&) = delete;

  void Refuse(metrics::Refusal reason);
  // The request passed every check: its operation and command are known.
  void Accepted(const DataElementList& request);
  // The reply went out: its response code is known.
  void Replied(const DataElementList& reply);

 private:
  enum class State : std::uint8_t { Reading, Refused, Accepted };
  Metrics* metrics_;
  Metrics::Clock::time_point started_;
  State state_ = State::Reading;
  metrics::Refusal refusal_ = metrics::Refusal::BadFrame;
  metrics::Operation operation_ = metrics::Operation::Other;
  metrics::Command command_ = metrics::Command::None;
  metrics::Code code_ = metrics::Code::None;
};
