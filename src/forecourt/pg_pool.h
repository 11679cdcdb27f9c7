// PostgreSQL access over libpq: RAII handles, a thread-safe connection pool and typed scans.
#pragma once
#include <libpq-fe.h>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace pg {

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// Quotes a value for a key=value connection text: 'value' with \ and ' escaped.
std::string QuoteConnValue(const std::string& value);

// Bounds of a pool on a server it shares with others: never more than `maxOpen`
// connections, a caller that finds them all busy waits at most `waitTimeout` (and at most
// `maxWaiting` callers wait at once), and idle connections beyond `keepIdle` are closed
// once idle for `idleTimeout`. A statement whose answer has not come within `callTimeout`
// fails and its connection is closed; opening one takes at most the connection text's
// connect_timeout (libpq's reading: at least 2 s), or `defaultConnectTimeout` without one.
struct PoolLimits {
  std::size_t maxOpen = 8;
  std::size_t keepIdle = 2;
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds waitTimeout{5000};
  std::size_t maxWaiting = 4096;
  std::chrono::milliseconds callTimeout{30000};
  std::chrono::milliseconds defaultConnectTimeout{10000};
};

// What the pool holds right now and how often callers had to wait.
struct PoolStats {
  std::size_t open = 0;
  std::size_t idle = 0;
  std::size_t inUse = 0;
  std::uint64_t waits = 0;
  std::uint64_t waitTimeouts = 0;
};

// A pool of connections opened on demand from one key=value connection text and reused.
// Any number of tasks may use it at once; each running statement has a connection of its
// own. A pooled connection found broken is dropped and the statement runs once more on a
// fresh connection, so the first request after a server restart is still served. Callers
// pass only statements that are safe to run twice.
//
// Every call comes in two forms: awaited on the caller's event loop (…Async), where the
// loop serves others while the server works, and run to its end on the calling thread.
// An awaiting caller's loop must run on one thread at a time.
class Pool {
 public:
  explicit Pool(std::string connText, PoolLimits limits = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens or reuses a connection and checks that the server answers.
  Err Ping();
  asio::awaitable<Err> PingAsync();
  // Runs one statement without parameters (simple query protocol, like psql); rows come
  // back in text format.
  Err Query(const std::string& sql, ResultPtr& rows);
  asio::awaitable<Err> QueryAsync(std::string sql, ResultPtr& rows);
  // Runs a statement with positional parameters $1..$n, given as texts; `rowsAffected`,
  // when given, receives the number of rows it changed.
  Err Exec(const std::string& sql, const std::vector<std::string>& params, long long* rowsAffected = nullptr);
  asio::awaitable<Err> ExecAsync(std::string sql, std::vector<std::string> params, long long* rowsAffected = nullptr);
  // Runs a query with positional parameters; rows come back in text format.
  Err QueryParams(const std::string& sql, const std::vector<std::string>& params, ResultPtr& rows);
  asio::awaitable<Err> QueryParamsAsync(std::string sql, std::vector<std::string> params, ResultPtr& rows);

  // Closes the idle connections beyond `keepIdle` that have been idle for `idleTimeout`.
  void CloseExpiredIdle();

  // Connections waiting for reuse.
  std::size_t IdleCount() const;
  PoolStats Stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct IdleConn {
    ConnPtr conn;
    Clock::time_point since;
  };
  // One statement as sent: without parameters over the simple query protocol, else with.
  struct Statement {
    std::string sql;
    std::vector<std::string> params;
    bool withParams = false;
  };
  using Waiter = std::shared_ptr<asio::steady_timer>;

  asio::awaitable<Err> Run(Statement statement, ExecStatusType expected, ResultPtr* rows);
  // The most recently used idle connection if there is one and `allowReuse` (`reused`
  // true), otherwise a new one once fewer than maxOpen are open; waits at most waitTimeout.
  asio::awaitable<ConnPtr> Acquire(bool allowReuse, bool& reused, Err& err);
  asio::awaitable<ConnPtr> Connect(Err& err);
  // Sends the statement and awaits its last result; none when the connection failed or the
  // answer did not come within callTimeout (`err` says which).
  asio::awaitable<ResultPtr> Exchange(PGconn* conn, const Statement& statement, Err& err);
  void Release(ConnPtr conn);
  void Forget();  // one open connection less (closed or failed to open)
  // Wakes the caller that has waited longest for a connection; under mutex_.
  void WakeOneWaiter();

  const std::string connText_;
  const PoolLimits limits_;
  const std::chrono::milliseconds connectTimeout_;
  mutable std::mutex mutex_;
  std::deque<IdleConn> idle_;  // oldest first
  std::list<Waiter> waiters_;  // callers waiting for a connection, longest first
  std::size_t open_ = 0;       // idle + in use + being opened
  std::uint64_t waits_ = 0;
  std::uint64_t waitTimeouts_ = 0;
};

// Checks what opening a handle from a driver name and a key=value connection text needs.
// It does not connect; it fails only for an unknown driver or a malformed text.
Err CheckOpen(const std::string& driverName, const std::string& connText);

// Typed scans of one text-format result value. Each fails for NULL and for a value that
// does not convert; `name` is the column name used in the error text.
Err ScanText(const PGresult* res, int row, int col, std::string& out);
Err ScanInt32(const PGresult* res, int row, int col, std::int32_t& out);
Err ScanDouble(const PGresult* res, int row, int col, double& out);

// RFC 3339 date-time form of a PostgreSQL ISO date/time output text for the given type
// OID: a date as midnight UTC of that day ("2019-03-14T00:00:00Z"), a time of day on
// 0000-01-01 ("0000-01-01T08:00:00Z", timetz with its offset), time stamps with "T" and
// their offset or Z; fraction digits as the server gave them. Values of other types, and
// texts it does not recognise (infinity, BC), come back unchanged.
std::string ToRfc3339(Oid type, const std::string& text);

}  // namespace pg
