// One accepted ECR connection: the awaited operations the request handler uses.
#include "service/connection.h"

#include <fmt/format.h>

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

asio::awaitable<Err> Conn::Read(std::uint8_t* buf, std::size_t size, std::size_t& n) {
  asio::error_code ec;
  // redirect_error turns failures into an error code rather than an exception, so they come back
  // as Err.
  n = co_await socket_.async_read_some(asio::buffer(buf, size), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return MakeErr("EOF");
  if (ec) co_return MakeErr(ec.message());
  // A connection is counted on its first successful read only. counted_ stops later reads from
  // counting it again and lets Close undo the count once.
  if (requestsInHand_ != nullptr && !counted_) {
    requestsInHand_->fetch_add(1, std::memory_order_relaxed);
    counted_ = true;
  }
  co_return std::nullopt;
}

asio::awaitable<Err> Conn::Write(const std::uint8_t* data, std::size_t size, std::size_t& n) {
  asio::error_code ec;
  n = co_await asio::async_write(socket_, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return MakeErr(ec.message());
  co_return std::nullopt;
}

std::string Conn::RemoteAddr() const { return EndpointText(peer_); }

void Conn::Close() {
  // Uncounting comes before the open check, so a connection whose socket is already closed still
  // leaves the count.
  if (counted_) {
    requestsInHand_->fetch_sub(1, std::memory_order_relaxed);
    counted_ = false;
  }
  if (!socket_.is_open()) return;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}
