// Windows waits on a foreign socket: a blocking select bounded by the deadline, since a
// socket handed to a completion port cannot be taken back from it before Windows 8.1.
#include <winsock2.h>

#include <algorithm>

#include "platform/socket_wait.h"

namespace platform {

bool EventLoopWaitsOnSockets() { return false; }

asio::awaitable<std::error_code> AwaitSocket(std::intptr_t socket, SocketReady what,
                                             std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  timeval timeout{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(static_cast<SOCKET>(socket), &ready);
  FD_SET(static_cast<SOCKET>(socket), &failed);  // a failed connect shows only here
  const int n = ::select(0, what == SocketReady::Readable ? &ready : nullptr,
                         what == SocketReady::Writable ? &ready : nullptr, &failed, &timeout);
  if (n == 0) co_return std::error_code(asio::error::timed_out);
  if (n == SOCKET_ERROR) co_return std::error_code(::WSAGetLastError(), asio::system_category());
  co_return std::error_code();
}

}  // namespace platform
