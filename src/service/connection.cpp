// One accepted ECR connection: the awaited operations the request handler uses.
#include "service/connection.h"

#include <fmt/format.h>

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

namespace {

bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// A read or write that can complete at once does so without the event loop: a till's
// request is there when its connection is accepted, and the reply fits the socket's send
// buffer. That saves posting the completion through the loop and resuming on it. What
// cannot complete at once is awaited as before.
bool Conn::MakeNonBlocking() {
  if (socket_.non_blocking()) return true;
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  return !ec;
}

asio::awaitable<Err> Conn::Read(std::uint8_t* buf, std::size_t size, std::size_t& n) {
  asio::error_code ec = asio::error::would_block;
  n = 0;
  if (MakeNonBlocking()) n = socket_.read_some(asio::buffer(buf, size), ec);
  if (WouldBlock(ec))
    n = co_await socket_.async_read_some(asio::buffer(buf, size), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return MakeErr("EOF");
  if (ec) co_return MakeErr(ec.message());
  if (requestsInHand_ != nullptr && !counted_) {
    requestsInHand_->fetch_add(1, std::memory_order_relaxed);
    counted_ = true;
  }
  co_return std::nullopt;
}

asio::awaitable<Err> Conn::Write(const std::uint8_t* data, std::size_t size, std::size_t& n) {
  asio::error_code ec = asio::error::would_block;
  n = 0;
  if (MakeNonBlocking()) n = asio::write(socket_, asio::buffer(data, size), ec);
  if (WouldBlock(ec)) {
    ec.clear();
    n += co_await asio::async_write(socket_, asio::buffer(data + n, size - n),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return MakeErr(ec.message());
  co_return std::nullopt;
}

std::string Conn::RemoteAddr() const { return EndpointText(peer_); }

void Conn::Close() {
  if (counted_) {
    requestsInHand_->fetch_sub(1, std::memory_order_relaxed);
    counted_ = false;
  }
  if (!socket_.is_open()) return;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}
