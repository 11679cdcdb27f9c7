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

// A "trade" reply carries at most this many sale blocks.
inline constexpr std::size_t kMaxTradeBlocks = 50;

// Carries out `vemCmd` against glServicePrg in the build's run mode and appends the reply
// elements to rplyData. Outcomes reach the ECR as DB27/D603; the result is always none.
Err OperationOIL(const std::string& vemCmd, DataElementList rcvData, DataElementList& rplyData);
// The same against an explicit service (none: no database handle) and run mode.
Err OperationOILWith(KSTService* service, std::string_view runMode, const std::string& vemCmd,
                     const DataElementList& rcvData, DataElementList& rplyData);

// The CC1B value of one sale: the TLV bytes of its eight inner elements.
Bytes TradeBlock(const FusionPetrolData& sale);
