// Runs a coroutine to its end on the calling thread, for callers that are not on an event loop.
#pragma once
#include <asio.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace detail {

// The calling thread's own event loop for such runs, kept between them.
inline asio::io_context& ThreadLoop() {
  thread_local asio::io_context loop(1);
  return loop;
}

template <typename T>
T RunOn(asio::io_context& loop, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  loop.restart();
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void RunOn(asio::io_context& loop, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { failure = e; });
  loop.restart();
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

// The task's result; what the task throws is thrown here. A task that itself runs another
// this way gets a loop of its own.
template <typename T>
T AwaitBlocking(asio::awaitable<T> task) {
  asio::io_context& loop = detail::ThreadLoop();
  if (!loop.get_executor().running_in_this_thread()) return detail::RunOn(loop, std::move(task));
  asio::io_context nested(1);
  return detail::RunOn(nested, std::move(task));
}
