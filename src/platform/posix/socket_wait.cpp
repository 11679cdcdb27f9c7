// POSIX socket watch: the socket registered with the caller's event loop for one exchange,
// and one timer whose expiry cancels the wait in progress.
#include <poll.h>

#include "platform/socket_wait.h"

namespace platform {

struct SocketWatch::State {
  State(const asio::any_io_executor& executor, int fd, std::chrono::steady_clock::time_point deadline)
      : descriptor(executor, fd), timer(executor, deadline) {}
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  bool expired = false;
  bool waitedBefore = false;
};

namespace {

// Whether the socket is ready now. The loop reports only changes (edge-triggered) once a
// socket is registered, and its owner may have left data unread since the last report.
bool ReadyNow(int fd, SocketReady what) {
  pollfd probe{fd, static_cast<short>(what == SocketReady::Readable ? POLLIN : POLLOUT), 0};
  return ::poll(&probe, 1, 0) > 0;
}

}  // namespace

bool EventLoopWaitsOnSockets() { return true; }

SocketWatch::SocketWatch(const asio::any_io_executor& executor, std::intptr_t socket,
                         std::chrono::steady_clock::time_point deadline)
    : state_(std::make_shared<State>(executor, static_cast<int>(socket), deadline)) {
  state_->timer.async_wait([watched = std::weak_ptr<State>(state_)](const asio::error_code& ec) {
    if (ec) return;
    if (const auto state = watched.lock()) {
      state->expired = true;
      state->descriptor.cancel();
    }
  });
}

SocketWatch::~SocketWatch() {
  state_->timer.cancel();
  state_->descriptor.release();  // the socket stays open for its owner
}

asio::awaitable<std::error_code> SocketWatch::Wait(SocketReady what) {
  if (state_->expired) co_return std::error_code(asio::error::timed_out);
  // Registration itself reports a socket that is ready already.
  if (std::exchange(state_->waitedBefore, true) && ReadyNow(state_->descriptor.native_handle(), what))
    co_return std::error_code();
  asio::error_code ec;
  co_await state_->descriptor.async_wait(what == SocketReady::Readable ? asio::posix::descriptor_base::wait_read
                                                                       : asio::posix::descriptor_base::wait_write,
                                         asio::redirect_error(asio::use_awaitable, ec));
  if (state_->expired) co_return std::error_code(asio::error::timed_out);
  co_return ec;
}

}  // namespace platform
