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
  // `requestsInHand`, when given, counts this connection from its first data until it
  // closes (how busy its event loop is).
  Conn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
       std::atomic<std::size_t>* requestsInHand = nullptr)
      : socket_(std::move(socket)), peer_(peer), requestsInHand_(requestsInHand) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  // One read of at most `size` bytes; end of input gives the error "EOF".
  asio::awaitable<Err> Read(std::uint8_t* buf, std::size_t size, std::size_t& n);
  // Writes the whole buffer; `n` is the byte count written.
  asio::awaitable<Err> Write(const std::uint8_t* data, std::size_t size, std::size_t& n);
  // The peer's address as host:port ("[v6]:port" for IPv6).
  std::string RemoteAddr() const;
  // Closes the connection; a failure is ignored.
  void Close();

 private:
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint peer_;
  std::atomic<std::size_t>* requestsInHand_;
  bool counted_ = false;
};

// host:port text of an endpoint, with brackets around IPv6 hosts.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);
