// Database workers: a fixed number of places for the blocking database calls of the
// connection tasks, each with a thread of its own. A caller may run its call on its own
// thread instead, in a free place, so that a quiet bridge hands nothing between threads;
// the callers that may do so at once are capped, so that some event-loop thread is always
// free for the others.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class DbWorkers {
 public:
  enum class Outcome {
    Done,        // the job ran
    NotStarted,  // no worker took it within the wait bound (or the queue was full): it never runs
    Failed,      // the job threw; the failure is logged
  };

  // `housekeeping` runs on a worker at most once every `housekeepingEvery`, also while idle.
  // At most `maxInline` calls at once run on their caller's thread (none: every call runs
  // on a worker); the jobs running at once never outnumber `threads`.
  DbWorkers(std::size_t threads, std::size_t maxQueued, std::function<void()> housekeeping,
            std::chrono::milliseconds housekeepingEvery, std::size_t maxInline = 0);
  ~DbWorkers();
  DbWorkers(const DbWorkers&) = delete;
  DbWorkers& operator=(const DbWorkers&) = delete;

  // Runs `job` and resumes the calling coroutine on its own executor: at once on the calling
  // thread when a place is free, nothing is queued and the inline cap allows it; otherwise
  // on a worker. A job that no worker has taken within `wait` is dropped and the caller
  // resumes with NotStarted.
  asio::awaitable<Outcome> Run(std::function<void()> job, std::chrono::milliseconds wait);

  std::size_t Threads() const { return threads_.size(); }

  // One queued job; completed exactly once, by the worker that ran it or by its wait bound.
  struct Task {
    enum Phase : int { kQueued, kRunning, kDropped };
    explicit Task(std::function<void()> j) : job(std::move(j)) {}
    virtual ~Task() = default;
    virtual void Complete(Outcome outcome) = 0;
    std::function<void()> job;
    std::atomic<int> phase{kQueued};
  };

 private:
  void Submit(const std::shared_ptr<Task>& task);
  bool TakeInlinePlace();
  void FreeInlinePlace();
  void WorkerLoop();
  void RunTask(Task& task);
  void HousekeepIfDue(std::unique_lock<std::mutex>& lock);

  const std::size_t places_;  // the thread count, fixed before any worker reads it
  const std::size_t maxQueued_;
  const std::size_t maxInline_;
  const std::function<void()> housekeeping_;
  const std::chrono::milliseconds housekeepingEvery_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::size_t running_ = 0;        // jobs running now, on workers and inline
  std::size_t runningInline_ = 0;  // of which on their caller's thread
  std::chrono::steady_clock::time_point nextHousekeeping_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
