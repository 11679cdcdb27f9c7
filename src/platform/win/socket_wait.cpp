// Windows socket watch: a blocking select bounded by the deadline, since a socket handed to
// a completion port cannot be taken back from it before Windows 8.1.
#include <winsock2.h>

#include <algorithm>

#include "platform/socket_wait.h"

namespace platform {

struct SocketWatch::State {
  SOCKET socket;
  std::chrono::steady_clock::time_point deadline;
};

bool EventLoopWaitsOnSockets() { return false; }

SocketWatch::SocketWatch(const asio::any_io_executor&, std::intptr_t socket,
                         std::chrono::steady_clock::time_point deadline)
    : state_(std::make_shared<State>(State{static_cast<SOCKET>(socket), deadline})) {}

SocketWatch::~SocketWatch() = default;

asio::awaitable<std::error_code> SocketWatch::Wait(SocketReady what) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(std::max(
      state_->deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  timeval timeout{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(state_->socket, &ready);
  FD_SET(state_->socket, &failed);  // a failed connect shows only here
  const int n = ::select(0, what == SocketReady::Readable ? &ready : nullptr,
                         what == SocketReady::Writable ? &ready : nullptr, &failed, &timeout);
  if (n == 0) co_return std::error_code(asio::error::timed_out);
  if (n == SOCKET_ERROR) co_return std::error_code(::WSAGetLastError(), asio::system_category());
  co_return std::error_code();
}

}  // namespace platform
