// Waiting from an event loop on a socket that another library owns and drives (libpq's).
#pragma once
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

namespace platform {

enum class SocketReady { Readable, Writable };

// Whether a SocketWatch lets the event loop serve others while it waits. Where it cannot
// (Windows: a socket belongs to the one completion port it was first given to, for good),
// a wait blocks the calling thread, and blocking calls must stay off shared loops.
bool EventLoopWaitsOnSockets();

// Watches `socket` from the caller's event loop for one exchange with its peer, until
// `deadline`: registered once, waited on as often as the exchange needs, and handed back
// neither closed nor registered. The caller's loop must run on one thread at a time.
class SocketWatch {
 public:
  SocketWatch(const asio::any_io_executor& executor, std::intptr_t socket,
              std::chrono::steady_clock::time_point deadline);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Until the socket is ready for `what`; asio::error::timed_out once the deadline has passed.
  asio::awaitable<std::error_code> Wait(SocketReady what);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
