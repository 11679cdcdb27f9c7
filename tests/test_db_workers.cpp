// Database workers: where a job runs (its caller's thread or a worker), how many run at once,
// and the wait bound of a job that finds no free place.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service/db_workers.h"

namespace {

using namespace std::chrono_literals;
using Outcome = DbWorkers::Outcome;

// What a set of jobs did: the threads they ran on and how many ran at once at the most.
class JobLedger {
 public:
  // A job that runs for `hold`, or until Release, whichever comes first.
  std::function<void()> Job(std::chrono::milliseconds hold) {
    return [this, hold] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        peak_ = std::max(peak_, ++running_);
        started_.notify_all();
      }
      std::unique_lock<std::mutex> lock(mutex_);
      released_.wait_for(lock, hold, [this] { return releasedFlag_; });
      --running_;
    };
  }
  bool WaitStarted(int jobs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return started_.wait_for(lock, 5s, [&] { return peak_ >= jobs; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    releasedFlag_ = true;
    released_.notify_all();
  }
  int Peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable started_, released_;
  std::set<std::thread::id> threads_;
  int running_ = 0;
  int peak_ = 0;
  bool releasedFlag_ = false;
};

// Runs `jobs` coroutines that each await one job of the workers, on `loopThreads` threads of
// one io_context; each coroutine's outcome and the thread it was resumed on.
struct Caller {
  Outcome outcome = Outcome::Failed;
  std::thread::id awaitedOn, resumedOn;
};
std::vector<Caller> RunCallers(DbWorkers& workers, int jobs, int loopThreads, std::chrono::milliseconds wait,
                               const std::function<std::function<void()>(int)>& jobFor) {
  asio::io_context io;
  std::vector<Caller> callers(jobs);
  for (int i = 0; i < jobs; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      callers[i].awaitedOn = std::this_thread::get_id();
      callers[i].outcome = co_await workers.Run(jobFor(i), wait);
      callers[i].resumedOn = std::this_thread::get_id();
    }, asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < loopThreads; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  return callers;
}

TEST(DbWorkers, AQuietCallRunsOnItsCallersThreadWhenInlineRunsAreAllowed) {
  struct Case {
    const char* name;
    std::size_t maxInline;
    bool onCaller;
  };
  for (const Case& c : {Case{"inline allowed", 1, true}, Case{"inline not allowed", 0, false}}) {
    SCOPED_TRACE(c.name);
    DbWorkers workers(2, 16, nullptr, 1s, c.maxInline);
    JobLedger ledger;
    const auto callers = RunCallers(workers, 1, 1, 1s, [&](int) { return ledger.Job(0ms); });
    EXPECT_EQ(callers[0].outcome, Outcome::Done);
    ASSERT_EQ(ledger.Threads().size(), 1u);
    EXPECT_EQ(*ledger.Threads().begin() == callers[0].awaitedOn, c.onCaller);
    EXPECT_EQ(callers[0].resumedOn, callers[0].awaitedOn);
  }
}

// Four callers on four loop threads, each job held until all that may run at once have
// started: the inline cap leaves loop threads free, and the places are never outnumbered.
TEST(DbWorkers, InlineRunsStayUnderTheirCapAndAllJobsUnderThePlaces) {
  struct Case {
    const char* name;
    std::size_t places, maxInline;
    int wantPeak, wantInline;
  };
  for (const Case& c : {Case{"places to spare", 4, 1, 4, 1}, Case{"two places, both inline allowed", 2, 3, 2, 2},
                        Case{"one place", 1, 3, 1, 1}}) {
    SCOPED_TRACE(c.name);
    DbWorkers workers(c.places, 16, nullptr, 1s, c.maxInline);
    JobLedger ledger;
    std::vector<std::thread::id> ranOn(4);
    std::thread releaser([&] {
      ledger.WaitStarted(c.wantPeak);
      std::this_thread::sleep_for(200ms);  // time for a job beyond the places to start, were it let
      ledger.Release();
    });
    const auto callers = RunCallers(workers, 4, 4, 5s, [&](int i) {
      return [&, i, job = ledger.Job(5s)] {
        ranOn[i] = std::this_thread::get_id();
        job();
      };
    });
    releaser.join();
    int inlineRuns = 0;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(callers[i].outcome, Outcome::Done);
      if (ranOn[i] == callers[i].awaitedOn) ++inlineRuns;
    }
    EXPECT_EQ(ledger.Peak(), c.wantPeak);
    EXPECT_LE(inlineRuns, static_cast<int>(c.maxInline));
    EXPECT_GE(inlineRuns, 1) << "a first caller with every place free runs its job itself";
  }
}

// A job held on its caller's thread fills the only place: the other caller is queued, and
// answered NotStarted at its wait bound instead of running beside it.
TEST(DbWorkers, AnInlineJobHoldsItsPlaceAgainstTheWaitBound) {
  DbWorkers workers(1, 16, nullptr, 1s, 2);
  JobLedger ledger;
  std::atomic<int> ran{0};
  const auto start = std::chrono::steady_clock::now();
  const auto callers = RunCallers(workers, 2, 2, 200ms, [&](int) {
    return [&, job = ledger.Job(800ms)] { ++ran; job(); };
  });
  const auto took = std::chrono::steady_clock::now() - start;
  int done = 0, notStarted = 0;
  for (const Caller& c : callers) {
    if (c.outcome == Outcome::Done) ++done;
    if (c.outcome == Outcome::NotStarted) ++notStarted;
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(notStarted, 1);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ledger.Peak(), 1);
  EXPECT_GE(took, 700ms);
}

}  // namespace
