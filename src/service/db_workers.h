// Database workers: a fixed set of threads that run the blocking database calls of the
// connection tasks, so that no event-loop thread ever waits on the database.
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
  DbWorkers(std::size_t threads, std::size_t maxQueued, std::function<void()> housekeeping,
            std::chrono::milliseconds housekeepingEvery);
  ~DbWorkers();
  DbWorkers(const DbWorkers&) = delete;
  DbWorkers& operator=(const DbWorkers&) = delete;

  // Runs `job` on a worker and resumes the calling coroutine on its own executor. A job that
  // no worker has taken within `wait` is dropped and the caller resumes with NotStarted.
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
  void WorkerLoop();
  void RunTask(Task& task);
  void HousekeepIfDue(std::unique_lock<std::mutex>& lock);

  const std::size_t maxQueued_;
  const std::function<void()> housekeeping_;
  const std::chrono::milliseconds housekeepingEvery_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::chrono::steady_clock::time_point nextHousekeeping_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
