// Database workers: the queue of blocking database jobs, its wait bound and the worker threads.
#include "service/db_workers.h"

#include <exception>

#include "log_utils.h"

namespace {

using Outcome = DbWorkers::Outcome;
using Task = DbWorkers::Task;

// Runs a job, turning what it throws into a logged failure.
Outcome RunGuardedJob(const std::function<void()>& job) {
  // No exception leaves a worker thread or an inline caller. Any throw becomes Failed after a log
  // line.
  try {
    job();
    return Outcome::Done;
  } catch (const std::exception& e) {
    LOGError("Database worker %s", std::string(e.what()));
  } catch (...) {
    LOGError("Database worker %s", std::string("unknown exception"));
  }
  return Outcome::Failed;
}

// A task that resumes one waiting coroutine: on its executor, through the handler that
// asio made for it, once the job has run or its wait bound has struck.
template <typename Handler>
class AwaitedTask final : public Task, public std::enable_shared_from_this<AwaitedTask<Handler>> {
 public:
  // The timer runs on the caller's executor, so the wait bound strikes on the caller's loop, not
  // on a worker.
  AwaitedTask(Handler handler, const asio::any_io_executor& executor, std::function<void()> job)
      : Task(std::move(job)), handler_(std::move(handler)), executor_(executor), bound_(executor) {}

  void ArmWaitBound(std::chrono::milliseconds wait) {
    bound_.expires_after(wait);
    // The lambda's shared pointer keeps the task alive until the timer fires or is cancelled. A
    // cancelled wait, where ec is set, does nothing.
    bound_.async_wait([self = this->shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->DropIfQueued();
    });
  }

  void DropIfQueued() {
    // Only a task still queued is dropped. Once a worker has set kRunning, this exchange fails and
    // the worker completes the task instead. The exchange is what lets completion happen once.
    int queued = kQueued;
    if (phase.compare_exchange_strong(queued, kDropped)) Complete(Outcome::NotStarted);
  }

  void Complete(Outcome outcome) override {
    // The handler always runs on the caller's executor through post, never on a worker thread.
    // Cancelling the timer there ends the timer's hold on the task.
    asio::post(executor_, [self = this->shared_from_this(), outcome]() mutable {
      self->bound_.cancel();
      std::move(self->handler_)(outcome);
    });
  }

 private:
  Handler handler_;
  asio::any_io_executor executor_;
  asio::steady_timer bound_;
};

}  // namespace

DbWorkers::DbWorkers(std::size_t threads, std::size_t maxQueued, std::function<void()> housekeeping,
                     std::chrono::milliseconds housekeepingEvery, std::size_t maxInline)
    : places_(threads),
      maxQueued_(maxQueued),
      maxInline_(maxInline),
      housekeeping_(std::move(housekeeping)),
      housekeepingEvery_(housekeepingEvery),
      nextHousekeeping_(std::chrono::steady_clock::now() + housekeepingEvery) {
  threads_.reserve(threads);
  // Workers start in the constructor body, after every member they read has been initialised.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

DbWorkers::~DbWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is set under the mutex, so a worker cannot miss it between its check and its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  // Tasks still queued after the workers have joined are dropped here, so every waiting coroutine
  // still resumes, with NotStarted.
  for (auto& task : queue_) {
    int queued = Task::kQueued;
    if (task->phase.compare_exchange_strong(queued, Task::kDropped)) task->Complete(Outcome::NotStarted);
  }
}

asio::awaitable<Outcome> DbWorkers::Run(std::function<void()> job, std::chrono::milliseconds wait) {
  // The inline path runs the job on this thread with no suspension, and the wait bound does not
  // apply.
  if (TakeInlinePlace()) {
    const Outcome outcome = RunGuardedJob(job);
    FreeInlinePlace();
    co_return outcome;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // async_initiate hands asio's completion handler to the lambda. The coroutine resumes when
  // AwaitedTask::Complete calls that handler.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [this, &executor, wait, &job](auto handler) {
        using Handler = decltype(handler);
        auto task = std::make_shared<AwaitedTask<Handler>>(std::move(handler), executor, std::move(job));
        task->ArmWaitBound(wait);
        Submit(task);
      },
      asio::use_awaitable);
}

bool DbWorkers::TakeInlinePlace() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Inline running is refused while anything is queued, so an inline caller never overtakes a
  // waiting job. For example, with 4 places, maxInline 1 and one inline job running, a second
  // caller goes to the queue.
  if (stopping_ || !queue_.empty() || running_ >= places_ || runningInline_ >= maxInline_) return false;
  ++running_;
  ++runningInline_;
  return true;
}

void DbWorkers::FreeInlinePlace() {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    --runningInline_;
    queued = !queue_.empty();
  }
  if (queued) wake_.notify_one();  // a queued job may have waited for this place
}

void DbWorkers::Submit(const std::shared_ptr<Task>& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A full queue or a stopping pool drops the task at once. The caller then resumes with
    // NotStarted without waiting out its bound.
    if (!stopping_ && queue_.size() < maxQueued_) {
      queue_.push_back(task);
      wake_.notify_one();
      return;
    }
  }
  int queued = Task::kQueued;
  if (task->phase.compare_exchange_strong(queued, Task::kDropped)) task->Complete(Outcome::NotStarted);
}

void DbWorkers::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    HousekeepIfDue(lock);
    // A worker also waits when every place is taken, inline callers included, so that inline and
    // worker jobs together never exceed places_. Each wait ends by the next housekeeping time at
    // the latest.
    if (queue_.empty() || running_ >= places_) {
      wake_.wait_until(lock, nextHousekeeping_);
      continue;
    }
    std::shared_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // The job runs without the lock. running_ keeps its place taken until the lock is taken again.
    lock.unlock();
    RunTask(*task);
    task.reset();
    lock.lock();
    --running_;
  }
}

void DbWorkers::RunTask(Task& task) {
  int queued = Task::kQueued;
  if (!task.phase.compare_exchange_strong(queued, Task::kRunning)) return;  // its wait bound struck
  const Outcome outcome = RunGuardedJob(task.job);
  // Clearing job releases what it captured before the caller resumes.
  task.job = nullptr;
  task.Complete(outcome);
}

void DbWorkers::HousekeepIfDue(std::unique_lock<std::mutex>& lock) {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextHousekeeping_) return;
  // The next time is set under the lock before housekeeping runs, so only one worker runs it per
  // due time. The interval is counted from its start, not its end.
  nextHousekeeping_ = now + housekeepingEvery_;
  if (!housekeeping_) return;
  lock.unlock();
  try {
    housekeeping_();
  } catch (const std::exception& e) {
    LOGError("Database worker %s", std::string(e.what()));
  } catch (...) {
    LOGError("Database worker %s", std::string("unknown exception"));
  }
  lock.lock();
}
