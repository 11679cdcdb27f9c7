// Fuel operations of the "VEM" operation: "trade" (latest pump sales) and "SETFLOW".
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "forecourt_db.h"
#include "kst_tlv.h"

class KSTService;
// The service object of this process (created by start-up).
extern std::shared_ptr<KSTService> glServicePrg;

// What the fuel operations need of the forecourt database.
class SalesStore {
 public:
  virtual ~SalesStore() = default;
  virtual PumpReadResult ReadPumpData() = 0;
  virtual Err SetPumpSale(const std::string& saleIDStr) = 0;
};

// A database that answers every call with one error: a store that could not be reached.
class UnavailableStore : public SalesStore {
 public:
  explicit UnavailableStore(Error reason) : reason_(std::move(reason)) {}
  PumpReadResult ReadPumpData() override { return {{}, reason_}; }
  Err SetPumpSale(const std::string&) override { return reason_; }

 private:
  Error reason_;
};

// A "trade" reply carries at most this many sale blocks.
inline constexpr std::size_t kMaxTradeBlocks = 50;

// Carries out `vemCmd` against glServicePrg in the build's run mode and appends the reply
// elements to rplyData. Outcomes reach the ECR as DB27/D603.
void OperationOIL(const std::string& vemCmd, DataElementList rcvData, DataElementList& rplyData);
// The same against an explicit database (none: no database handle) and run mode.
void OperationOILWith(SalesStore* store, std::string_view runMode, const std::string& vemCmd,
                      const DataElementList& rcvData, DataElementList& rplyData);
// Whether `vemCmd` reaches the database in this run mode ("trade"; "SETFLOW" in production).
bool NeedsDatabase(std::string_view runMode, const std::string& vemCmd);

// The CC1B value of one sale: the TLV bytes of its eight inner elements.
Bytes TradeBlock(const FusionPetrolData& sale);
