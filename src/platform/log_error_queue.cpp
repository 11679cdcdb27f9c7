// The bounded report queue for failed log writes; reports beyond its capacity are dropped.
#include <deque>
#include <mutex>

#include "platform/platform.h"

namespace platform {

struct LogErrorQueue::State {
  std::mutex mutex;
  std::deque<Error> pending;
};

std::shared_ptr<LogErrorQueue::State> LogErrorQueue::MakeState() {
  return std::make_shared<State>();
}

void LogErrorQueue::Report(const Error& e) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->pending.size() < capacity_) state_->pending.push_back(e);
}

size_t LogErrorQueue::Pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pending.size();
}

}  // namespace platform
