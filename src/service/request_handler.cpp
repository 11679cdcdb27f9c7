// The request handler: frame check, payload decoding by version, operation routing, the reply.
#include "service/request_handler.h"

#include <array>

#include "forecourt/fuel_operations.h"
#include "log_utils.h"
#include "metrics/metered_store.h"
#include "protocol/frames.h"
#include "protocol/level2.h"
#include "protocol/tags.h"
#include "protocol/tlv.h"

namespace {

// A request must arrive in a single read of this many bytes. Anything the peer sends beyond it in
// the same burst is never read, so the frame check sees at most the first 1024 bytes.
constexpr std::size_t kReadBufferSize = 1024;

// Frame, decode and class failures all return this same text, so the connection's caller never
// learns which check failed. The detail goes only to the log and the refusal metrics.
Err ProtocolProblem() { return MakeErr("Protocol Problem"); }

// Version 1 payloads go to the plain TLV parser without keys. Every other version goes to the
// level-2 parser with the key table. With an empty table, as the caller passes when no keys are
// wired, level-2 requests are refused. Parser errors are logged here and replaced by the one
// protocol error.
Err DecodePayload(const EcrFrame& frame, const std::vector<Bytes>& keys, DataElementList& rcvData) {
  if (frame.version == 1) {
    if (Err err = KstEcrParse(frame.payload, rcvData)) {
      LOGDebug("Error parse TLV %s", err->text);
      return ProtocolProblem();
    }
    return std::nullopt;
  }
  LOGDebug("ECR Version 2 Processing");
  if (Err err = KstEcrParseLvl2(frame.payload, rcvData, keys)) {
    LOGError("Error parse TLV %s", err->text);
    return ProtocolProblem();
  }
  return std::nullopt;
}

// Write errors and short writes are only logged and never returned. The caller goes on to count
// the request as replied either way.
asio::awaitable<void> WriteReply(Conn& conn, const DataElementList& rplyData) {
  const Bytes outEcrBuff = rplyData.GetECRRawBytes();
  std::size_t written = 0;
  if (Err err = co_await conn.Write(outEcrBuff.data(), outEcrBuff.size(), written)) {
    LOGError("Connection Write Error %s", err->text);
  } else if (written != outEcrBuff.size()) {
    LOGError("Write Size Diffent WR %d !=  DT %d", written, outEcrBuff.size());
  } else {
    LOGDebug("Client Response Write success Size %d", written);
  }
}

}  // namespace

// Three paths. With no workers, or a command the run mode answers without the database, the
// awaitable operation runs on the connection's loop. Otherwise the blocking operation runs on a
// worker, bounded by deps.dbWait. When the worker outcome is not Done, the same command is run
// again against an unavailable store, so the reply is the operation's own answer to a failed
// database call.
asio::awaitable<void> RunFuelOperation(const RequestDeps& deps, const std::string& vemCmd,
                                       const DataElementList& rcvData, DataElementList& rplyData) {
  if (deps.workers == nullptr || !NeedsDatabase(deps.runMode, vemCmd)) {
    co_await OperationOILAsync(deps.store, deps.runMode, vemCmd, rcvData, rplyData);
    co_return;
  }
  const DbWorkers::Outcome outcome = co_await deps.workers->Run(
      [&] { OperationOIL(deps.store, deps.runMode, vemCmd, rcvData, rplyData); }, deps.dbWait);
  // NotStarted means no worker took the job within dbWait, and the reason names that wait (5000 ms
  // with the default deps). Every other non-Done outcome reads as a failed call.
  if (outcome != DbWorkers::Outcome::Done) {
    const Error reason{outcome == DbWorkers::Outcome::NotStarted
                           ? Sprintf("no database connection free within %d ms",
                                     static_cast<long long>(deps.dbWait.count()))
                           : std::string("the database call failed")};
    LOGError("Forecourt database busy: %s", reason.text);
    rplyData = DataElementList{};  // a failed job may have added part of its reply
    UnavailableStore unavailable(reason);
    // The unavailable store is wrapped in the metered store so the forced failure is counted like
    // a real database error.
    MeteredStore metered(&unavailable, deps.metrics);
    co_await OperationOILAsync(&metered, deps.runMode, vemCmd, rcvData, rplyData);
  }
}

asio::awaitable<Err> ProcessConnection(Conn& conn, RequestDeps deps) {
  std::array<std::uint8_t, kReadBufferSize> buf{};
  std::size_t reqLen = 0;
  if (Err err = co_await conn.Read(buf.data(), buf.size(), reqLen)) {
    StdLogln("Error reading:", err->text);
    // A read error is counted before any RequestMeter exists, so it never shows as a refused or
    // accepted request.
    if (deps.metrics) deps.metrics->CountReadError();
    co_return err;
  }
  RequestMeter meter(deps.metrics);
  StdLogf("Conn from %s Handle Data size [%d]", conn.RemoteAddr(), reqLen);

  const EcrFrame frame = ECRCheckFrame(buf.data(), reqLen);
  if (!frame.ok) {
    meter.Refuse(metrics::FrameRefusal(buf.data(), reqLen));
    co_return ProtocolProblem();
  }

  DataElementList rcvData;
  static const std::vector<Bytes> kNoKeys;
  if (Err err = DecodePayload(frame, deps.keys ? *deps.keys : kNoKeys, rcvData)) {
    meter.Refuse(metrics::Refusal::Decode);
    co_return err;
  }
  // Only class 1 is served. The check runs after decoding because the class is carried in the
  // decoded payload.
  if (rcvData.EcrClass != 1) {
    LOGDebug("ECR Class Invalid %02X", rcvData.EcrClass);
    meter.Refuse(metrics::Refusal::Class);
    co_return ProtocolProblem();
  }
  meter.Accepted(rcvData);

  const std::string operation = rcvData.GetValueFromStart(tags::kOperation);
  LOGInfo("Operation %s -> %s[%s] %s v%s :%s", operation, rcvData.GetValueFromStart(tags::kTerminalId),
          rcvData.GetValueFromStart(tags::kReaderId), rcvData.GetValueFromStart(tags::kTermAppName),
          rcvData.GetValueFromStart(tags::kAppVersion), rcvData.GetValueFromStart(tags::kTerminalModel));

  // A request that is not VEM ends without an error and without any reply written. The meter has
  // already counted it as accepted.
  if (operation != "VEM") {
    rcvData.ShowTags();
    StdLogf("Invalid Operation [%s]", operation);
    co_return std::nullopt;
  }
  rcvData.ShowTags();
  DataElementList rplyData;
  co_await RunFuelOperation(deps, rcvData.GetValueFromStart(tags::kCommand), rcvData, rplyData);
  rplyData.ShowTags();
  co_await WriteReply(conn, rplyData);
  // Counted as replied even when WriteReply only logged a write failure.
  meter.Replied(rplyData);
  co_return std::nullopt;
}
