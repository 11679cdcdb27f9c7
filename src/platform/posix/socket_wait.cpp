// POSIX waits on a foreign socket: registered with the caller's event loop for one wait.
#include "platform/socket_wait.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace platform {

namespace {

// Hands the descriptor back unclosed however the wait ends.
class BorrowedDescriptor {
 public:
  BorrowedDescriptor(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}
  ~BorrowedDescriptor() { descriptor_.release(); }
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;
  asio::posix::stream_descriptor& get() { return descriptor_; }

 private:
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace

bool EventLoopWaitsOnSockets() { return true; }

asio::awaitable<std::error_code> AwaitSocket(std::intptr_t socket, SocketReady what,
                                             std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  BorrowedDescriptor descriptor(executor, static_cast<int>(socket));
  asio::steady_timer timer(executor, deadline);
  const auto kind = what == SocketReady::Readable ? asio::posix::descriptor_base::wait_read
                                                  : asio::posix::descriptor_base::wait_write;
  auto first = co_await (descriptor.get().async_wait(kind, kAsTuple) || timer.async_wait(kAsTuple));
  if (first.index() == 1) co_return std::error_code(asio::error::timed_out);
  co_return std::get<0>(std::get<0>(first));
}

}  // namespace platform
