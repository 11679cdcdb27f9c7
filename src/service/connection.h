// One accepted ECR connection: read, write and peer address over a TCP socket, awaited
// by the connection task so that a waiting connection holds no thread.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "error.h"

class Conn {
 public:
  // `peer` is the address accept gave, so that naming the peer costs no system call.
  // `loopBusy` counts the connections with a request in hand on the event loop that alone
  // serves this one; none when several threads serve its loop.
  Conn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
       std::atomic<std::size_t>* loopBusy = nullptr)
      : socket_(std::move(socket)), peer_(peer), loopBusy_(loopBusy) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  // One read of at most `size` bytes; end of input gives the error "EOF". The first bytes
  // read make the connection busy until it is closed.
  asio::awaitable<Err> Read(std::uint8_t* buf, std::size_t size, std::size_t& n);
  // Writes the whole buffer; `n` is the byte count written.
  asio::awaitable<Err> Write(const std::uint8_t* data, std::size_t size, std::size_t& n);
  // The peer's address as host:port ("[v6]:port" for IPv6).
  std::string RemoteAddr() const;
  // Whether a blocking call on this connection's thread holds up no other request: no other
  // connection of its loop has one in hand, or other threads serve the loop too. A request
  // that arrives during the call waits for it.
  bool MayBlockItsThread() const {
    return loopBusy_ == nullptr || loopBusy_->load(std::memory_order_relaxed) <= 1;
  }
  // Closes the connection; a failure is ignored.
  void Close();

 private:
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint peer_;
  std::atomic<std::size_t>* loopBusy_;
  bool busy_ = false;
};

// host:port text of an endpoint, with brackets around IPv6 hosts.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);
