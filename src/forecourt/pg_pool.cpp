// PostgreSQL access over libpq: the connection pool with retry on broken connections, and scans.
#include "forecourt/pg_pool.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "await_blocking.h"
#include "log_utils.h"
#include "platform/socket_wait.h"

namespace pg {

namespace {

// Type OIDs of the built-in types whose text form the scans treat specially.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimeOid = 1083;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;
constexpr Oid kTimeTzOid = 1266;

// libpq messages end in a newline and may span lines; a log line wants one line.
std::string OneLine(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\t') c = ' ';
  return text.empty() ? "unknown database error" : text;
}

Err ResultError(PGconn* conn, const PGresult* res) {
  if (res) {
    const char* message = PQresultErrorMessage(res);
    if (message && *message) return MakeErr(OneLine(message));
    return MakeErr(Sprintf("unexpected result status %s", PQresStatus(PQresultStatus(res))));
  }
  return MakeErr(OneLine(PQerrorMessage(conn)));
}

// The connect_timeout of a connection text as libpq reads it: whole seconds, at least 2;
// none (zero, absent or unreadable) gives `fallback`.
std::chrono::milliseconds ConnectTimeoutOf(const std::string& connText, std::chrono::milliseconds fallback) {
  PQconninfoOption* options = PQconninfoParse(connText.c_str(), nullptr);
  if (!options) return fallback;
  int seconds = 0;
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (std::string_view(o->keyword) == "connect_timeout" && o->val) seconds = std::atoi(o->val);
  PQconninfoFree(options);
  if (seconds <= 0) return fallback;
  return std::chrono::seconds(std::max(seconds, 2));
}

// Hands a statement to libpq without waiting; false when it could not be sent.
bool SendStatement(PGconn* conn, const std::string& sql, const std::vector<std::string>& params, bool withParams) {
  if (!withParams) return PQsendQuery(conn, sql.c_str()) == 1;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  return PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                           values.empty() ? nullptr : values.data(), nullptr, nullptr,
                           /*resultFormat text*/ 0) == 1;
}

platform::SocketReady ReadyFor(PostgresPollingStatusType polling) {
  return polling == PGRES_POLLING_READING ? platform::SocketReady::Readable : platform::SocketReady::Writable;
}

bool Succeeded(const PGresult* res, ExecStatusType expected) {
  return res && PQresultStatus(res) == expected;
}

Err ScanError(const PGresult* res, int col, const std::string& reason) {
  return MakeErr(Sprintf("Scan error on column index %d, name \"%s\": %s", col,
                         std::string(PQfname(res, col) ? PQfname(res, col) : ""), reason));
}

// "+08" -> "+08:00", "+05:30:00" -> "+05:30", "+00" -> "Z".
std::string Rfc3339Offset(std::string_view offset) {
  const std::string_view hh = offset.substr(1, 2);
  const std::string_view mm = offset.size() >= 6 ? offset.substr(4, 2) : std::string_view("00");
  if (hh == "00" && mm == "00") return "Z";
  std::string out;
  out.reserve(6);
  out.append(offset.substr(0, 1)).append(hh).append(":").append(mm);
  return out;
}

bool IsDigitAt(std::string_view text, std::size_t pos) {
  return pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
}

// Moves pos over exactly `count` digits; false when they are not there.
bool SkipDigits(std::string_view text, std::size_t& pos, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, ++pos)
    if (!IsDigitAt(text, pos)) return false;
  return true;
}

bool SkipChar(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// YYYY-MM-DD, with four or more year digits.
bool SkipDate(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (IsDigitAt(text, pos)) ++pos;
  return pos - start >= 4 && SkipChar(text, pos, '-') && SkipDigits(text, pos, 2) && SkipChar(text, pos, '-') &&
         SkipDigits(text, pos, 2);
}

// hh:mm:ss with optional fraction digits.
bool SkipClock(std::string_view text, std::size_t& pos) {
  if (!(SkipDigits(text, pos, 2) && SkipChar(text, pos, ':') && SkipDigits(text, pos, 2) &&
        SkipChar(text, pos, ':') && SkipDigits(text, pos, 2)))
    return false;
  if (pos < text.size() && text[pos] == '.') {
    if (!IsDigitAt(text, ++pos)) return false;
    while (IsDigitAt(text, pos)) ++pos;
  }
  return true;
}

// A zone offset +hh, +hh:mm or +hh:mm:ss (or with -) that ends the text.
bool IsOffset(std::string_view offset) {
  std::size_t pos = 0;
  if (offset.empty() || (offset[0] != '+' && offset[0] != '-')) return false;
  ++pos;
  if (!SkipDigits(offset, pos, 2)) return false;
  for (int i = 0; i < 2 && pos < offset.size(); ++i)
    if (!(SkipChar(offset, pos, ':') && SkipDigits(offset, pos, 2))) return false;
  return pos == offset.size();
}

}  // namespace

std::string QuoteConnValue(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

Err CheckOpen(const std::string& driverName, const std::string& connText) {
  if (driverName != "postgres") return MakeErr(Sprintf("sql: unknown driver \"%s\"", driverName));
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(connText.c_str(), &message);
  if (!options) {
    Err err = MakeErr(message ? OneLine(message) : std::string("malformed connection text"));
    if (message) PQfreemem(message);
    return err;
  }
  PQconninfoFree(options);
  return std::nullopt;
}

Pool::Pool(std::string connText, PoolLimits limits)
    : connText_(std::move(connText)),
      limits_(limits),
      connectTimeout_(ConnectTimeoutOf(connText_, limits.defaultConnectTimeout)) {}

asio::awaitable<ConnPtr> Pool::Acquire(bool allowReuse, bool& reused, Err& err) {
  reused = false;
  const auto deadline = Clock::now() + limits_.waitTimeout;
  bool waited = false;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Waiter wake;
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (allowReuse && !idle_.empty()) {
      ConnPtr conn = std::move(idle_.back().conn);
      idle_.pop_back();
      reused = true;
      co_return conn;
    }
    if (open_ < limits_.maxOpen) {
      ++open_;
      lock.unlock();
      co_return co_await Connect(err);
    }
    if (!waited) ++waits_;
    waited = true;
    // A caller that needs a fresh connection may take the place of an idle one.
    if (!allowReuse && !idle_.empty()) {
      ConnPtr stale = std::move(idle_.front().conn);
      idle_.pop_front();
      lock.unlock();
      stale.reset();  // closed outside the lock, and before it stops counting
      lock.lock();
      --open_;
      continue;
    }
    if (Clock::now() >= deadline || waiters_.size() >= limits_.maxWaiting) {
      ++waitTimeouts_;
      err = MakeErr(Sprintf("no database connection free within %d ms (%d open)",
                            static_cast<long long>(limits_.waitTimeout.count()), open_));
      co_return nullptr;
    }
    if (!wake) wake = std::make_shared<asio::steady_timer>(executor);
    wake->expires_at(deadline);
    waiters_.push_back(wake);
    lock.unlock();
    // Woken early by a freed connection; at the deadline it looks once more before failing.
    asio::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    lock.lock();
    waiters_.remove(wake);
  }
}

void Pool::WakeOneWaiter() {
  if (waiters_.empty()) return;
  Waiter waiter = std::move(waiters_.front());
  waiters_.pop_front();
  // The timer belongs to the waiter's loop: it is cancelled there.
  asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
}

asio::awaitable<ConnPtr> Pool::Connect(Err& err) {
  ConnPtr conn(PQconnectStart(connText_.c_str()));
  const auto deadline = Clock::now() + connectTimeout_;
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  if (!conn) {
    err = MakeErr("out of memory opening a database connection");
  } else {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    while (PQstatus(conn.get()) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
      std::error_code ec = asio::error::not_connected;
      if (PQsocket(conn.get()) >= 0) {
        // Watched afresh each round: trying the next address of a host opens another socket.
        platform::SocketWatch watch(executor, PQsocket(conn.get()), deadline);
        ec = co_await watch.Wait(ReadyFor(polling));
      }
      if (ec) {
        err = MakeErr(ec == asio::error::timed_out ? std::string("timeout expired") : ec.message());
        break;
      }
      polling = PQconnectPoll(conn.get());
    }
    if (!err && polling != PGRES_POLLING_OK) err = MakeErr(OneLine(PQerrorMessage(conn.get())));
    if (!err && PQsetnonblocking(conn.get(), 1) != 0) err = MakeErr(OneLine(PQerrorMessage(conn.get())));
    if (err) conn.reset();
  }
  if (!conn) Forget();
  co_return conn;
}

asio::awaitable<ResultPtr> Pool::Exchange(PGconn* conn, const Statement& statement, Err& err) {
  const auto failed = [&] { err = MakeErr(OneLine(PQerrorMessage(conn))); };
  if (PQsocket(conn) < 0 || !SendStatement(conn, statement.sql, statement.params, statement.withParams)) {
    failed();
    co_return nullptr;
  }
  platform::SocketWatch watch(co_await asio::this_coro::executor, PQsocket(conn),
                              Clock::now() + limits_.callTimeout);
  std::error_code ec;
  for (int flushed = PQflush(conn); flushed != 0 && !ec; flushed = PQflush(conn)) {
    if (flushed < 0) {
      failed();
      co_return nullptr;
    }
    ec = co_await watch.Wait(platform::SocketReady::Writable);
  }
  // Wait before the first read: the answer is seldom there yet, and if it is, the wait
  // ends at once.
  ResultPtr last;
  while (!ec && !(ec = co_await watch.Wait(platform::SocketReady::Readable))) {
    if (!PQconsumeInput(conn)) {
      failed();
      co_return nullptr;
    }
    while (!PQisBusy(conn)) {
      ResultPtr next(PQgetResult(conn));
      if (!next) co_return last;  // the statement is complete
      last = std::move(next);
    }
  }
  // The connection is left mid-statement: its release closes it.
  err = MakeErr(ec == asio::error::timed_out
                    ? Sprintf("no answer from the database within %d ms",
                              static_cast<long long>(limits_.callTimeout.count()))
                    : ec.message());
  co_return nullptr;
}

void Pool::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  --open_;
  WakeOneWaiter();
}

void Pool::Release(ConnPtr conn) {
  // A connection left inside a transaction or statement, or broken, is of no use to the
  // next caller.
  if (PQstatus(conn.get()) != CONNECTION_OK || PQtransactionStatus(conn.get()) != PQTRANS_IDLE) {
    conn.reset();
    Forget();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(IdleConn{std::move(conn), Clock::now()});
  WakeOneWaiter();
}

void Pool::CloseExpiredIdle() {
  std::vector<ConnPtr> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    while (idle_.size() > limits_.keepIdle && now - idle_.front().since >= limits_.idleTimeout) {
      expired.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
      --open_;
      WakeOneWaiter();
    }
  }
  // The connections close here, outside the lock.
}

std::size_t Pool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PoolStats{open_, idle_.size(), open_ - idle_.size(), waits_, waitTimeouts_};
}

asio::awaitable<Err> Pool::Run(Statement statement, ExecStatusType expected, ResultPtr* rows) {
  bool allowReuse = true;
  for (;;) {
    bool reused = false;
    Err err;
    ConnPtr conn = co_await Acquire(allowReuse, reused, err);
    if (!conn) co_return err;
    ResultPtr res = co_await Exchange(conn.get(), statement, err);
    if (Succeeded(res.get(), expected)) {
      if (rows) *rows = std::move(res);
      Release(std::move(conn));
      co_return std::nullopt;
    }
    if (res || !err) err = ResultError(conn.get(), res.get());
    const bool broken = PQstatus(conn.get()) == CONNECTION_BAD;
    Release(std::move(conn));  // closes it when broken or left mid-statement
    // Only a connection that sat in the pool may have gone stale behind our back; a fresh
    // one that fails reports the server's real state.
    if (!broken || !reused) co_return err;
    allowReuse = false;
  }
}

asio::awaitable<Err> Pool::PingAsync() { return Run(Statement{"", {}, false}, PGRES_EMPTY_QUERY, nullptr); }

asio::awaitable<Err> Pool::QueryAsync(std::string sql, ResultPtr& rows) {
  return Run(Statement{std::move(sql), {}, false}, PGRES_TUPLES_OK, &rows);
}

asio::awaitable<Err> Pool::ExecAsync(std::string sql, std::vector<std::string> params, long long* rowsAffected) {
  ResultPtr res;
  Statement statement{std::move(sql), std::move(params), true};  // named: GCC 12 frees a temporary twice
  if (Err err = co_await Run(std::move(statement), PGRES_COMMAND_OK, &res)) co_return err;
  if (rowsAffected) *rowsAffected = std::atoll(PQcmdTuples(res.get()));
  co_return std::nullopt;
}

asio::awaitable<Err> Pool::QueryParamsAsync(std::string sql, std::vector<std::string> params, ResultPtr& rows) {
  return Run(Statement{std::move(sql), std::move(params), true}, PGRES_TUPLES_OK, &rows);
}

Err Pool::Ping() { return AwaitBlocking(PingAsync()); }

Err Pool::Query(const std::string& sql, ResultPtr& rows) { return AwaitBlocking(QueryAsync(sql, rows)); }

Err Pool::Exec(const std::string& sql, const std::vector<std::string>& params, long long* rowsAffected) {
  return AwaitBlocking(ExecAsync(sql, params, rowsAffected));
}

Err Pool::QueryParams(const std::string& sql, const std::vector<std::string>& params, ResultPtr& rows) {
  return AwaitBlocking(QueryParamsAsync(sql, params, rows));
}

namespace {

// "YYYY-MM-DD hh:mm:ss[.f][offset]"; a text without zone is taken as UTC.
std::string TimestampToRfc3339(const std::string& text) {
  const std::string_view t = text;
  std::size_t pos = 0;
  if (!SkipDate(t, pos)) return text;
  const std::size_t dateEnd = pos;
  if (!SkipChar(t, pos, ' ')) return text;
  const std::size_t clockStart = pos;
  if (!SkipClock(t, pos)) return text;
  const std::string_view offset = t.substr(pos);
  if (!offset.empty() && !IsOffset(offset)) return text;
  std::string out;
  out.reserve(text.size() + 6);
  out.append(t.substr(0, dateEnd)).append("T").append(t.substr(clockStart, pos - clockStart));
  out.append(offset.empty() ? std::string("Z") : Rfc3339Offset(offset));
  return out;
}

// A date is midnight UTC of that day.
std::string DateToRfc3339(const std::string& text) {
  std::size_t pos = 0;
  if (!SkipDate(text, pos) || pos != text.size()) return text;
  return text + "T00:00:00Z";
}

// A time of day is that time on 1 January of year 0; 24:00:00 is the midnight after it.
// `zoned`: the text ends in an offset (timetz), otherwise the time is UTC.
std::string TimeToRfc3339(const std::string& text, bool zoned) {
  const std::string_view t = text;
  std::size_t pos = 0;
  if (!SkipClock(t, pos)) return text;
  const std::string_view offset = t.substr(pos);
  if (zoned ? !IsOffset(offset) : !offset.empty()) return text;
  const bool endOfDay = t.substr(0, 2) == "24";
  const std::size_t clockFrom = endOfDay ? 2 : 0;  // "24" becomes the next day's "00"
  std::string out;
  out.reserve(text.size() + 12);
  out.append(endOfDay ? "0000-01-02T00" : "0000-01-01T").append(t.substr(clockFrom, pos - clockFrom));
  out.append(zoned ? Rfc3339Offset(offset) : std::string("Z"));
  return out;
}

// Types whose text form the scans turn into RFC 3339.
bool IsDateTimeType(Oid type) {
  return type == kTimestampOid || type == kTimestampTzOid || type == kDateOid || type == kTimeOid ||
         type == kTimeTzOid;
}

}  // namespace

std::string ToRfc3339(Oid type, const std::string& text) {
  // Anything else (infinity, BC dates, other date styles) stays as it is.
  switch (type) {
    case kTimestampOid:
    case kTimestampTzOid: return TimestampToRfc3339(text);
    case kDateOid: return DateToRfc3339(text);
    case kTimeOid: return TimeToRfc3339(text, false);
    case kTimeTzOid: return TimeToRfc3339(text, true);
    default: return text;
  }
}

Err ScanText(const PGresult* res, int row, int col, std::string& out) {
  if (PQgetisnull(res, row, col)) return ScanError(res, col, "converting NULL to string is unsupported");
  const char* value = PQgetvalue(res, row, col);
  const auto length = static_cast<std::size_t>(PQgetlength(res, row, col));
  const Oid type = PQftype(res, col);
  if (type != kBoolOid && type != kByteaOid && !IsDateTimeType(type)) {
    out.assign(value, length);  // the text form is the value
    return std::nullopt;
  }
  const std::string text(value, length);
  if (type == kBoolOid) {
    out = text == "t" ? "true" : "false";
  } else if (type == kByteaOid) {
    size_t n = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &n);
    if (!raw) return ScanError(res, col, "invalid bytea value");
    out.assign(reinterpret_cast<const char*>(raw), n);
    PQfreemem(raw);
  } else {
    out = ToRfc3339(type, text);
  }
  return std::nullopt;
}

Err ScanInt32(const PGresult* res, int row, int col, std::int32_t& out) {
  if (PQgetisnull(res, row, col)) return ScanError(res, col, "converting NULL to int32 is unsupported");
  const char* text = PQgetvalue(res, row, col);
  const char* end = text + PQgetlength(res, row, col);
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec == std::errc::result_out_of_range)
    return ScanError(res, col, Sprintf("converting \"%s\" to int32: value out of range", std::string(text)));
  if (ec != std::errc() || ptr != end || text == end)
    return ScanError(res, col, Sprintf("converting \"%s\" to int32: invalid syntax", std::string(text)));
  out = value;
  return std::nullopt;
}

Err ScanDouble(const PGresult* res, int row, int col, double& out) {
  if (PQgetisnull(res, row, col)) return ScanError(res, col, "converting NULL to float64 is unsupported");
  const char* text = PQgetvalue(res, row, col);
  const char* end = text + PQgetlength(res, row, col);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || text == end)
    return ScanError(res, col, Sprintf("converting \"%s\" to float64: invalid syntax", std::string(text)));
  out = value;
  return std::nullopt;
}

}  // namespace pg
