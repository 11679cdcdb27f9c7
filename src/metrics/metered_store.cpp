// The metered sales store: forwards to the real store and counts what the database did.
#include "metrics/metered_store.h"

#include <cstdint>

asio::awaitable<PumpReadResult> MeteredStore::ReadPumpDataAsync() {
  PumpReadResult read{{}, MakeErr("sql: database is closed")};
  if (inner_) read = co_await inner_->ReadPumpDataAsync();
  if (metrics_) metrics_->RecordDbCall(metrics::DbCall::Read, !read.err);
  co_return read;
}

asio::awaitable<Err> MeteredStore::SetPumpSaleAsync(std::string saleIDStr) {
  Err err = MakeErr("sql: database is closed");
  if (inner_) err = co_await inner_->SetPumpSaleAsync(saleIDStr);
  std::int32_t saleID = 0;
  if (!metrics_ || (err && ParseSaleID(saleIDStr, saleID))) co_return err;
  metrics_->RecordDbCall(metrics::DbCall::Mark, !err);
  co_return err;
}
