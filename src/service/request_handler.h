// The request handler of an ECR connection: one request read, one reply written.
#pragma once
#include <asio.hpp>

#include <chrono>
#include <string_view>
#include <vector>

#include "error.h"
#include "forecourt/fuel_operations.h"
#include "metrics/metrics.h"
#include "protocol/bytes.h"
#include "service/connection.h"
#include "service/db_workers.h"

// What a request needs besides its connection: the forecourt database, the workers that
// run its calls where an event loop cannot await them, how long a request waits for one of
// them, the run mode and the terminal keys of level-2 requests.
struct RequestDeps {
  SalesStore* store = nullptr;
  DbWorkers* workers = nullptr;  // none: the database calls are awaited on the connection's loop
  std::chrono::milliseconds dbWait{5000};
  std::string_view runMode;
  const std::vector<Bytes>* keys = nullptr;  // none: no key table, level-2 requests are refused
  Metrics* metrics = nullptr;  // none: nothing is counted
};

// Reads one request (a single read of at most 1024 bytes), checks and decodes it, runs the
// "VEM" fuel operations and writes their reply frame. Never closes the connection.
asio::awaitable<Err> ProcessConnection(Conn& conn, RequestDeps deps);

// Runs the fuel operation of one request. With workers, a command that reaches the
// database runs on one of them; when none takes it within the wait bound it is answered as
// a failed database call (trade 376, SETFLOW 375) and the reason is logged. Without, the
// pool's own wait bound gives the same answer.
asio::awaitable<void> RunFuelOperation(const RequestDeps& deps, const std::string& vemCmd,
                                       const DataElementList& rcvData, DataElementList& rplyData);
