// A sales store that reports each database call to the metrics: failed reads and markings,
// and the last known state of the database.
#pragma once
#include <string>

#include "forecourt/forecourt_db.h"
#include "metrics/metrics.h"

class MeteredStore : public SalesStore {
 public:
  // `inner` none: a store without a database handle; `metrics` none: nothing is counted.
  MeteredStore(SalesStore* inner, Metrics* metrics) : inner_(inner), metrics_(metrics) {}

  asio::awaitable<PumpReadResult> ReadPumpDataAsync() override;
  // A sale id that is no integer never reaches the database and is not counted.
  asio::awaitable<Err> SetPumpSaleAsync(std::string saleIDStr) override;

 private:
  SalesStore* inner_;
  Metrics* metrics_;
};
