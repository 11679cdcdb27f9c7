// Fuel operations of the "VEM" operation: "trade" (latest pump sales) and "SETFLOW".
#pragma once
#include <asio.hpp>

#include <string>
#include <string_view>

#include "error.h"
#include "forecourt/forecourt_db.h"
#include "protocol/tlv.h"

// A "trade" reply carries at most this many sale blocks.
inline constexpr std::size_t kMaxTradeBlocks = 50;

// Carries out `vemCmd` against `store` (none: no database handle, every call fails with
// "sql: database is closed") in `runMode` and appends the reply elements to rplyData.
// Outcomes reach the ECR as DB27/D603.
void OperationOIL(SalesStore* store, std::string_view runMode, const std::string& vemCmd,
                  const DataElementList& rcvData, DataElementList& rplyData);
// The same, awaited on the caller's event loop, which serves others while the database works.
asio::awaitable<void> OperationOILAsync(SalesStore* store, std::string_view runMode, const std::string& vemCmd,
                                        const DataElementList& rcvData, DataElementList& rplyData);
// Whether `vemCmd` reaches the database in this run mode ("trade"; "SETFLOW" in production).
bool NeedsDatabase(std::string_view runMode, const std::string& vemCmd);

// The CC1B value of one sale: the TLV bytes of its eight inner elements.
Bytes TradeBlock(const FusionPetrolData& sale);
