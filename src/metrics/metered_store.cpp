// The metered sales store: forwards to the real store and counts what the database did.
#include "metrics/metered_store.h"

#include <cstdint>

PumpReadResult MeteredStore::ReadPumpData() {
  PumpReadResult read = inner_ ? inner_->ReadPumpData() : PumpReadResult{{}, MakeErr("sql: database is closed")};
  if (metrics_) metrics_->RecordDbCall(metrics::DbCall::Read, !read.err);
  return read;
}

Err MeteredStore::SetPumpSale(const std::string& saleIDStr) {
  Err err = inner_ ? inner_->SetPumpSale(saleIDStr) : MakeErr("sql: database is closed");
  std::int32_t saleID = 0;
  if (!metrics_ || (err && ParseSaleID(saleIDStr, saleID))) return err;
  metrics_->RecordDbCall(metrics::DbCall::Mark, !err);
  return err;
}
