// Bounds on the shared forecourt server, on a throwaway cluster: the pool's cap, its wait
// bound, idle closing, the connection and call time-outs, calls awaited on an event loop,
// and requests that find the database busy answered within the wait bound.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "forecourt/forecourt_db.h"
#include "forecourt/pg_pool.h"
#include "log_capture.h"
#include "pg_cluster.h"
#include "seeded_forecourt.h"
#include "protocol/frames.h"
#include "protocol/tags.h"
#include "service/db_workers.h"
#include "service/request_handler.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class DbBoundsTest : public SeededForecourtTest {
 protected:
  DbSettings Settings() const { return cluster.Settings("postgres", passfile); }

  // Server connections the bridge's pools hold right now.
  int BridgeConnections() const {
    return std::stoi(cluster.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'RovOvuConn'"));
  }
};

// Runs `n` queries of `sql` at once on `pool` and waits for them all.
void RunConcurrently(pg::Pool& pool, int n, const std::string& sql) {
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i)
    callers.emplace_back([&] {
      pg::ResultPtr rows;
      (void)pool.Query(sql, rows);
    });
  for (auto& t : callers) t.join();
}

TEST_F(DbBoundsTest, PoolNeverOpensMoreThanItsCapAndAWaitingCallerGivesUpInTime) {
  pg::PoolLimits limits;
  limits.maxOpen = 2;
  limits.waitTimeout = 400ms;
  pg::Pool pool(DbConnectionText(Settings()), limits);

  std::atomic<int> peak{0};
  std::atomic<bool> sleeping{true};
  std::thread watcher([&] {
    while (sleeping) {
      peak = std::max(peak.load(), BridgeConnections());
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 2; ++i)
    sleepers.emplace_back([&] {
      pg::ResultPtr rows;
      EXPECT_EQ(ErrText(pool.Query("SELECT pg_sleep(1.5)", rows)), "");
    });
  std::this_thread::sleep_for(300ms);  // both connections busy now

  const auto start = Clock::now();
  pg::ResultPtr rows;
  const Err late = pool.Query("SELECT 1", rows);
  const long long waited = MsSince(start);
  ASSERT_TRUE(late);
  EXPECT_NE(late->text.find("no database connection free within 400 ms"), std::string::npos) << late->text;
  EXPECT_GE(waited, 350);
  EXPECT_LT(waited, 1200);

  for (auto& t : sleepers) t.join();
  sleeping = false;
  watcher.join();
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(pool.Stats().waitTimeouts, 1u);
  // Once one is free again, a waiting caller gets it.
  EXPECT_EQ(ErrText(pool.Query("SELECT 1", rows)), "");
}

TEST_F(DbBoundsTest, IdleConnectionsBeyondTheKeptOnesCloseOnceIdleLongEnough) {
  pg::PoolLimits limits;
  limits.maxOpen = 6;
  limits.keepIdle = 2;
  limits.idleTimeout = 300ms;
  pg::Pool pool(DbConnectionText(Settings()), limits);
  RunConcurrently(pool, 6, "SELECT pg_sleep(0.3)");  // a burst: six connections
  ASSERT_EQ(pool.Stats().open, 6u);

  pool.CloseExpiredIdle();  // not idle long enough yet
  EXPECT_EQ(pool.Stats().idle, 6u);

  std::this_thread::sleep_for(400ms);
  pool.CloseExpiredIdle();
  EXPECT_EQ(pool.Stats().open, 2u);
  EXPECT_EQ(pool.Stats().idle, 2u);
  EXPECT_EQ(BridgeConnections(), 2);

  std::this_thread::sleep_for(400ms);
  pool.CloseExpiredIdle();  // the kept ones stay however long they idle
  EXPECT_EQ(BridgeConnections(), 2);
}

TEST_F(DbBoundsTest, StatementLockAndConnectTimeoutsEndAWaitingCall) {
  struct Case {
    const char* name;
    int statementMs, lockMs, connectS;
    bool silentServer;  // a port that accepts and never answers, as a paused server does
    const char* sql;
    const char* expected;
    long long minMs, maxMs;
  };
  const Case cases[] = {
      {"statement", 300, 10000, 5, false, "SELECT pg_sleep(3)", "statement timeout", 250, 2000},
      {"lock", 15000, 300, 5, false, "SELECT count(*) FROM ssf_pump_sales", "lock timeout", 250, 2000},
      {"connect", 15000, 10000, 1, true, "SELECT 1", "timeout expired", 900, 3500},
  };
  const pg::ConnPtr lock = LockSalesTable();
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbSettings s = Settings();
    s.statementTimeoutMs = c.statementMs;
    s.lockTimeoutMs = c.lockMs;
    s.connectTimeoutS = c.connectS;
    if (c.silentServer) s.port = std::to_string(silent.local_endpoint().port());
    pg::Pool pool(DbConnectionText(s));
    const auto start = Clock::now();
    pg::ResultPtr rows;
    const Err err = pool.Query(c.sql, rows);
    const long long took = MsSince(start);
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find(c.expected), std::string::npos) << err->text;
    EXPECT_GE(took, c.minMs);
    EXPECT_LT(took, c.maxMs);
  }
}

// The trade requests of many ECRs while the sales table is locked, through the two paths a
// connection task may take: the database workers and their wait bound, or the call awaited
// on the task's own loop and the pool's wait bound.
TEST_F(DbBoundsTest, TradesDuringAHeldLockGet376WithinTheWaitBoundAndTakeAtMostTheCap) {
  struct Case {
    const char* name;
    bool workers;
    const char* busyLine;  // the line each request that never reached the table logs
  };
  const Case cases[] = {
      {"on workers", true, "ERROR Forecourt database busy: no database connection free within 300 ms"},
      {"awaited on the loop", false, "ERROR Query Error no database connection free within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ForecourtDb> db;
    DbSettings s = Settings();
    s.limits.maxOpen = 2;
    s.limits.waitTimeout = 300ms;
    s.lockTimeoutMs = 2000;
    ASSERT_EQ(ErrText(ConnectForecourtDb(s, "DEV", db)), "");
    DbWorkers workers(2, 64, [&] { db->CloseExpiredIdle(); }, 100ms);
    RequestDeps deps;
    deps.store = db.get();
    deps.workers = c.workers ? &workers : nullptr;
    deps.dbWait = 300ms;
    deps.runMode = "DEV";

    constexpr int kRequests = 8;
    struct Answer {
      std::string code;
      long long ms = -1;
    };
    std::vector<Answer> answers(kRequests);
    std::vector<std::string> lines;
    int peak = 0;
    {
      pg::ConnPtr lock = LockSalesTable();
      asio::io_context io;
      const auto start = Clock::now();
      for (int i = 0; i < kRequests; ++i)
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
          DataElementList reply;
          co_await RunFuelOperation(deps, "trade", DataElementList{}, reply);
          answers[i] = {reply.GetValueFromStart(tags::kResponseCode), MsSince(start)};
        }, asio::detached);
      std::thread watcher([&] {
        for (int i = 0; i < 20; ++i, std::this_thread::sleep_for(100ms)) peak = std::max(peak, BridgeConnections());
      });
      lines = LoggedLines([&] { io.run(); });
      watcher.join();
    }
    int quick = 0;
    for (const Answer& a : answers) {
      EXPECT_EQ(a.code, "376");
      EXPECT_LT(a.ms, 3500);  // lock time-out of the ones that ran, plus slack
      if (a.ms < 1000) ++quick;
    }
    EXPECT_EQ(quick, kRequests - 2) << "all but the two that reached the locked table answer at the wait bound";
    EXPECT_LE(peak, 2);
    int busyLines = 0;
    for (const auto& l : lines)
      if (l.find(c.busyLine) == 0) ++busyLines;
    EXPECT_EQ(busyLines, kRequests - 2);

    // The lock is gone: the same path serves the sales again.
    asio::io_context io;
    std::string code;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      DataElementList reply;
      co_await RunFuelOperation(deps, "trade", DataElementList{}, reply);
      code = reply.GetValueFromStart(tags::kResponseCode);
    }, asio::detached);
    io.run();
    EXPECT_EQ(code, "000");
  }
}

// Calls awaited on one loop thread: while the server works the loop goes on serving its
// other tasks, and a caller waiting for the one connection gets it as soon as it is freed,
// not at the end of its wait bound.
TEST_F(DbBoundsTest, AwaitedCallsLeaveTheirLoopFreeAndAWaiterGetsTheFreedConnection) {
  pg::PoolLimits limits;
  limits.maxOpen = 1;
  limits.waitTimeout = 3s;
  pg::Pool pool(DbConnectionText(Settings()), limits);
  asio::io_context io(1);
  const auto start = Clock::now();
  Err slowErr = MakeErr("not run"), quickErr = MakeErr("not run");
  long long slowMs = -1, quickMs = -1;
  int ticks = 0;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    pg::ResultPtr rows;
    slowErr = co_await pool.QueryAsync("SELECT pg_sleep(0.5)", rows);
    slowMs = MsSince(start);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    pg::ResultPtr rows;
    quickErr = co_await pool.QueryAsync("SELECT 1", rows);
    quickMs = MsSince(start);
    done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(io);
    while (!done) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
      ++ticks;
    }
  }, asio::detached);
  io.run();

  EXPECT_EQ(ErrText(slowErr), "");
  EXPECT_EQ(ErrText(quickErr), "");
  EXPECT_GE(quickMs, slowMs) << "the second call waited for the only connection";
  EXPECT_LT(quickMs, 1500) << "the freed connection woke it before its wait bound";
  EXPECT_GE(ticks, 20) << "the loop went on while the server slept";
  EXPECT_EQ(pool.Stats().open, 1u);
  EXPECT_EQ(pool.Stats().waits, 1u);
  EXPECT_EQ(pool.Stats().waitTimeouts, 0u);
}

// A server that takes the statement and never answers within the call time-out: the call
// fails in time and its connection, left mid-statement, is closed rather than reused.
TEST_F(DbBoundsTest, AStatementUnansweredWithinTheCallTimeoutFailsAndItsConnectionCloses) {
  pg::PoolLimits limits;
  limits.callTimeout = 300ms;
  pg::Pool pool(DbConnectionText(Settings()), limits);
  const auto start = Clock::now();
  pg::ResultPtr rows;
  const Err err = pool.Query("SELECT pg_sleep(3)", rows);
  const long long took = MsSince(start);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "no answer from the database within 300 ms");
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 1500);
  EXPECT_EQ(pool.Stats().open, 0u);
  EXPECT_EQ(ErrText(pool.Query("SELECT 1", rows)), "");
}

}  // namespace
