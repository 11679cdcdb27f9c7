// Waiting from an event loop on a socket that another library owns and drives (libpq's).
#pragma once
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <system_error>

namespace platform {

enum class SocketReady { Readable, Writable };

// Whether AwaitSocket lets the event loop serve others while it waits. Where it cannot
// (Windows: a socket belongs to the one completion port it was first given to, for good),
// AwaitSocket blocks the calling thread, and blocking calls must stay off shared loops.
bool EventLoopWaitsOnSockets();

// Waits until `socket` is ready for `what` or `deadline` has passed (asio::error::timed_out).
// The socket stays its owner's: it is neither closed nor left registered with the loop.
asio::awaitable<std::error_code> AwaitSocket(std::intptr_t socket, SocketReady what,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace platform
