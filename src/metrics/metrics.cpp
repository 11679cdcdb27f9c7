// Operator metrics: the counters, the request meter and the Prometheus text exposition.
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "protocol/frames.h"
#include "protocol/tags.h"

namespace metrics {

namespace {

// Each label table is indexed by its enum's value, so the label at index i names enumerator i;
// adding an enumerator means adding its label at the same place in the matching table.
constexpr std::array<std::string_view, static_cast<std::size_t>(Operation::kCount)> kOperationLabels = {"VEM",
                                                                                                         "other"};
constexpr std::array<std::string_view, static_cast<std::size_t>(Command::kCount)> kCommandLabels = {
    "trade", "SETFLOW", "other", "none"};
constexpr std::array<std::string_view, static_cast<std::size_t>(Code::kCount)> kCodeLabels = {"000", "375", "376",
                                                                                               "other", "none"};
// These reasons are the same four that the help text of rovovu_refused_requests_total lists.
constexpr std::array<std::string_view, static_cast<std::size_t>(Refusal::kCount)> kRefusalLabels = {
    "bad_frame", "bad_version", "class", "decode"};
constexpr std::array<std::string_view, static_cast<std::size_t>(DbCall::kCount)> kDbCallLabels = {"read", "mark"};
// The update outcomes in the order of UpdateCheckOutcome, then the state before any check.
constexpr std::array<std::string_view, 5> kUpdateLabels = {"updated", "up_to_date", "check_failed",
                                                           "update_failed", "not_run"};

}  // namespace

// Any operation other than exactly "VEM" is Other, including the empty text and other letter
// cases, so peer text never adds a label value.
Operation OperationOf(std::string_view operation) {
  return operation == "VEM" ? Operation::Vem : Operation::Other;
}

// Unknown or empty commands map to Other; None is never returned here and is set by RequestMeter
// only when the operation isn't VEM.
Command CommandOf(std::string_view command) {
  if (command == "trade") return Command::Trade;
  if (command == "SETFLOW") return Command::SetFlow;
  return Command::Other;
}

// Code::None is never returned here; RequestMeter::Replied chooses it for a reply that has no
// response-code element.
Code CodeOf(std::string_view code) {
  if (code == "000") return Code::Code000;
  if (code == "375") return Code::Code375;
  if (code == "376") return Code::Code376;
  return Code::Other;
}

// data[3] is read only after the length check against kMinFrameBytes and the start byte 0x01. A
// short frame or a wrong start byte is BadFrame whatever its version byte, and a version of 1 or 2
// is also BadFrame, since the refusal then lies elsewhere in the frame.
Refusal FrameRefusal(const std::uint8_t* data, std::size_t n) {
  const bool reachedVersion = n >= kMinFrameBytes && data[0] == 0x01;
  return reachedVersion && data[3] != 1 && data[3] != 2 ? Refusal::BadVersion : Refusal::BadFrame;
}

}  // namespace metrics

namespace {

using namespace metrics;

// The enums are uint8_t with kCount last, so every real value is an index below its array's size.
template <typename Enum>
constexpr std::size_t Index(Enum value) {
  return static_cast<std::size_t>(value);
}

// Relaxed loads: an exposition may see counters from slightly different moments, but each value
// read is one that was stored.
std::uint64_t Load(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// The value of the first element with `tag`, without copying it.
std::optional<std::string_view> FirstValue(const DataElementList& list, std::string_view tag) {
  // Only the first element with the tag counts and later duplicates are ignored; the returned view
  // points into `list`, which must outlive it.
  for (const DataElement& e : list.Elements)
    if (e.Tag == tag) return std::string_view(e.Value);
  return std::nullopt;
}

// Escapes a label value for the text format, so a"b becomes a\"b; backslash and newline get the
// same treatment, and other bytes pass unchanged.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The format is checked at compile time, so the literal braces around a series' labels are written
// as {{ and }}.
template <typename... Args>
void Line(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Writes the HELP and TYPE lines that must precede a family's samples.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

Metrics::Metrics(BuildInfo build, std::chrono::system_clock::time_point processStart)
    : build_(std::move(build)), processStart_(processStart) {}

// The bucket is the first whose bound is not below the duration, as the le semantics need: 3 ms
// passes 0.5, 1 and 2.5 ms and lands in bucket 3 (le 0.005), exactly 1 ms stays in bucket 1, and
// more than 10 s ends at index 14, the +Inf slot.
void Metrics::CountRequest(Operation operation, Command command, Code code, Clock::duration took) {
  requests_[Index(operation)][Index(command)][Index(code)].fetch_add(1, std::memory_order_relaxed);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  std::size_t bucket = 0;
  while (bucket < kDurationBuckets.size() && ns > kDurationBuckets[bucket].bound) ++bucket;
  durationBuckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0 to the sum instead of wrapping the unsigned counter.
  durationSumNs_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns.count(), 0)),
                           std::memory_order_relaxed);
}

void Metrics::CountRefused(Refusal reason) { refused_[Index(reason)].fetch_add(1, std::memory_order_relaxed); }

void Metrics::CountReadError() { readErrors_.fetch_add(1, std::memory_order_relaxed); }

// Only failures are counted per call, but both outcomes update the last known database state.
void Metrics::RecordDbCall(DbCall call, bool ok) {
  if (!ok) dbErrors_[Index(call)].fetch_add(1, std::memory_order_relaxed);
  RecordDbOutcome(ok);
}

void Metrics::RecordDbOutcome(bool ok) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  // Time and result share one atomic, so readers never see a mixed pair: at 1000 ms with ok,
  // ((1000 + 1) << 1) | 1 = 2003. The +1 keeps the value nonzero even at 0 ms, so 0 stays free to
  // mean nothing known; a negative time is clamped to 0.
  lastDb_.store(((std::max<std::int64_t>(ms, 0) + 1) << 1) | (ok ? 1 : 0), std::memory_order_relaxed);
}

Metrics::DbOutcome Metrics::LastDbOutcome() const {
  const std::int64_t packed = lastDb_.load(std::memory_order_relaxed);
  // Every store is at least 2, so 0 only means nothing was recorded yet; decoding 2003 gives ok
  // from bit 0 and (2003 >> 1) - 1 = 1000 ms.
  if (packed == 0) return {};
  return {true, (packed & 1) != 0, Clock::time_point(std::chrono::milliseconds((packed >> 1) - 1))};
}

// The time is stored first and the outcome with release; AppendUpdateCheck loads the outcome with
// acquire, so an exposition that sees an outcome also sees that check's time or a later one.
void Metrics::RecordUpdateCheck(UpdateCheckOutcome outcome, std::chrono::system_clock::time_point at) {
  updateAtSeconds_.store(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count(),
                         std::memory_order_relaxed);
  updateOutcome_.store(static_cast<int>(outcome), std::memory_order_release);
}

// The families follow one another in a fixed order. Each Append loads its counters on its own, so
// the text is not a single atomic snapshot.
std::string Metrics::Exposition() const {
  std::string out;
  out.reserve(8192);
  AppendRequests(out);
  AppendDurations(out);
  AppendRefusalsAndReadErrors(out);
  AppendDatabase(out);
  AppendUpdateCheck(out);
  AppendBuildAndProcess(out);
  return out;
}

// The listed test relies on Code000, Code375 and Code376 being the first three codes. Two commands
// times three codes give six series that are always present, and every other combination appears
// only after it has been counted.
void Metrics::AppendRequests(std::string& out) const {
  Family(out, "rovovu_requests_total", "counter",
         "ECR requests that passed the frame checks, by operation, command and response code.");
  for (std::size_t op = 0; op < kOperations; ++op)
    for (std::size_t cmd = 0; cmd < kCommands; ++cmd)
      for (std::size_t code = 0; code < kCodes; ++code) {
        const std::uint64_t n = Load(requests_[op][cmd][code]);
        // The answers of the two fuel commands are always listed, so that rates start at 0.
        const bool listed = op == Index(Operation::Vem) &&
                            (cmd == Index(Command::Trade) || cmd == Index(Command::SetFlow)) &&
                            code <= Index(Code::Code376);
        if (n == 0 && !listed) continue;
        Line(out, "rovovu_requests_total{{operation=\"{}\",command=\"{}\",code=\"{}\"}} {}\n",
             kOperationLabels[op], kCommandLabels[cmd], kCodeLabels[code], n);
      }
}

// Each le line carries the running total of its own slot and all lower ones, so the +Inf line,
// which adds the overflow slot, equals the count. The sum turns nanoseconds into seconds, e.g.
// 1500000 ns gives 0.0015.
void Metrics::AppendDurations(std::string& out) const {
  Family(out, "rovovu_request_duration_seconds", "histogram",
         "Time from the read of a request to the end of its handling, reply written.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    cumulative += Load(durationBuckets_[i]);
    Line(out, "rovovu_request_duration_seconds_bucket{{le=\"{}\"}} {}\n", kDurationBuckets[i].le, cumulative);
  }
  cumulative += Load(durationBuckets_[kDurationBuckets.size()]);
  Line(out, "rovovu_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
  Line(out, "rovovu_request_duration_seconds_sum {}\n", static_cast<double>(Load(durationSumNs_)) / 1e9);
  Line(out, "rovovu_request_duration_seconds_count {}\n", cumulative);
}

// Every refusal reason is written, even at zero, unlike the request series.
void Metrics::AppendRefusalsAndReadErrors(std::string& out) const {
  Family(out, "rovovu_refused_requests_total", "counter",
         "Requests closed without a reply, by reason: bad_frame, bad_version, class, decode.");
  for (std::size_t r = 0; r < kRefusals; ++r)
    Line(out, "rovovu_refused_requests_total{{reason=\"{}\"}} {}\n", kRefusalLabels[r], Load(refused_[r]));
  Family(out, "rovovu_read_errors_total", "counter",
         "Connections whose request could not be read (closed without data, time-out, reset).");
  Line(out, "rovovu_read_errors_total {}\n", Load(readErrors_));
}

// Without a source from SetPoolStatsSource, the pool gauges read as a value-initialised PoolStats.
void Metrics::AppendDatabase(std::string& out) const {
  const pg::PoolStats pool = poolStats_ ? poolStats_() : pg::PoolStats{};
  Family(out, "rovovu_db_pool_open_connections", "gauge", "Database connections open, in use or idle.");
  Line(out, "rovovu_db_pool_open_connections {}\n", pool.open);
  Family(out, "rovovu_db_pool_idle_connections", "gauge", "Database connections waiting for reuse.");
  Line(out, "rovovu_db_pool_idle_connections {}\n", pool.idle);
  Family(out, "rovovu_db_pool_in_use_connections", "gauge", "Database connections running a statement.");
  Line(out, "rovovu_db_pool_in_use_connections {}\n", pool.inUse);
  Family(out, "rovovu_db_pool_waits_total", "counter", "Statements that waited for a free database connection.");
  Line(out, "rovovu_db_pool_waits_total {}\n", pool.waits);
  Family(out, "rovovu_db_pool_wait_timeouts_total", "counter",
         "Statements that found no free database connection within the wait bound.");
  Line(out, "rovovu_db_pool_wait_timeouts_total {}\n", pool.waitTimeouts);
  Family(out, "rovovu_db_errors_total", "counter", "Failed sales reads and sale markings.");
  for (std::size_t c = 0; c < kDbCalls; ++c)
    Line(out, "rovovu_db_errors_total{{call=\"{}\"}} {}\n", kDbCallLabels[c], Load(dbErrors_[c]));
}

void Metrics::AppendUpdateCheck(std::string& out) const {
  // kUpdateNotRun (-1) maps to the last label, not_run; any other value is an UpdateCheckOutcome
  // index, so exactly one of the five series reads 1.
  const int update = updateOutcome_.load(std::memory_order_acquire);
  const std::size_t current =
      update == kUpdateNotRun ? kUpdateLabels.size() - 1 : static_cast<std::size_t>(update);
  Family(out, "rovovu_update_check_last_result", "gauge",
         "Outcome of the last update check: 1 for the one that holds, 0 for the others.");
  for (std::size_t u = 0; u < kUpdateLabels.size(); ++u)
    Line(out, "rovovu_update_check_last_result{{result=\"{}\"}} {}\n", kUpdateLabels[u], u == current ? 1 : 0);
  Family(out, "rovovu_update_check_last_timestamp_seconds", "gauge",
         "Unix time of the last update check; 0 before the first.");
  Line(out, "rovovu_update_check_last_timestamp_seconds {}\n", updateAtSeconds_.load(std::memory_order_relaxed));
}

// The build strings are escaped as label values; the start time goes through milliseconds and
// prints with three decimals, e.g. 1234567 ms gives 1234.567.
void Metrics::AppendBuildAndProcess(std::string& out) const {
  Family(out, "rovovu_build_info", "gauge", "Version, build date and run mode of the running build.");
  Line(out, "rovovu_build_info{{version=\"{}\",build_date=\"{}\",run_mode=\"{}\"}} 1\n",
       EscapeLabelValue(build_.version), EscapeLabelValue(build_.buildDate), EscapeLabelValue(build_.runMode));
  Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  const auto startMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(processStart_.time_since_epoch()).count();
  Line(out, "process_start_time_seconds {:.3f}\n", static_cast<double>(startMs) / 1000.0);
}

// The clock is read only when there is something to count.
RequestMeter::RequestMeter(Metrics* metrics)
    : metrics_(metrics), started_(metrics ? Metrics::Clock::now() : Metrics::Clock::time_point{}) {}

// A meter destroyed while still Reading counts nothing. Refused and Accepted each count once, and
// an accepted request's duration runs up to this destructor.
RequestMeter::~RequestMeter() {
  if (!metrics_) return;
  if (state_ == State::Refused)
    metrics_->CountRefused(refusal_);
  else if (state_ == State::Accepted)
    metrics_->CountRequest(operation_, command_, code_, Metrics::Clock::now() - started_);
}

// Needs no metrics check, since the destructor makes it.
void RequestMeter::Refuse(Refusal reason) {
  state_ = State::Refused;
  refusal_ = reason;
}

// The command is looked up only for VEM requests, where a missing command element yields Other;
// any other operation keeps Command::None.
void RequestMeter::Accepted(const DataElementList& request) {
  if (!metrics_) return;
  state_ = State::Accepted;
  operation_ = OperationOf(FirstValue(request, tags::kOperation).value_or(""));
  command_ = operation_ == Operation::Vem ? CommandOf(FirstValue(request, tags::kCommand).value_or("")) : Command::None;
}

// A reply without a response-code element is counted with Code::None, and so is an accepted
// request for which Replied is never called.
void RequestMeter::Replied(const DataElementList& reply) {
  if (!metrics_) return;
  const std::optional<std::string_view> code = FirstValue(reply, tags::kResponseCode);
  code_ = code ? CodeOf(*code) : Code::None;
}
