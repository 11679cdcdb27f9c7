// Fuel operations: the trade reply built from the latest pump sales, and SETFLOW.
#include "fusion_logic.h"

#include <algorithm>

#include "build_settings.h"
#include "kst_service.h"
#include "log_utils.h"

namespace {

const char* const kNoSaleMessage = "Pump мэдээлэл олдсонгүй";

void AppendResponse(DataElementList& rplyData, std::string_view code, std::string_view message) {
  rplyData.AddRawElement("DB27", code);
  rplyData.AddRawElement("D603", message);
}

void Trade(KSTService* service, DataElementList& rplyData) {
  PumpReadResult read = service ? service->ReadPumpData()
                                : PumpReadResult{{}, MakeErr("sql: database is closed")};
  const std::size_t n = std::min(read.dataLst.size(), kMaxTradeBlocks);
  if (n == 0) {
    if (read.err) {
      LOGError("Get Pump Error %s", read.err->text);
      AppendResponse(rplyData, "376", "Fusion Database Error");
    } else {
      AppendResponse(rplyData, "375", kNoSaleMessage);
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) rplyData.AddRawElement("CC1B", TradeBlock(read.dataLst[i]));
  rplyData.AddRawElement("CC1C", std::to_string(n));
  AppendResponse(rplyData, "000", "OK");
}

void SetFlow(KSTService* service, std::string_view runMode, const DataElementList& rcvData,
             DataElementList& rplyData) {
  if (!IsProdRunMode(runMode)) {
    AppendResponse(rplyData, "000", "OK");
    return;
  }
  const std::string saleID = rcvData.GetValueFromStart("CC10");
  LOGError("TODO: Update Set Database %s", saleID);
  const Err err = service ? service->SetPumpSale(saleID) : MakeErr("sql: database is closed");
  if (err)
    AppendResponse(rplyData, "375", "OIL Set Pay Fail");
  else
    AppendResponse(rplyData, "000", "OK");
}

}  // namespace

Bytes TradeBlock(const FusionPetrolData& sale) {
  DataElementList inner;
  inner.AddRawElement("CC10", sale.SaleID);
  inner.AddRawElement("CC11", sale.EndDate);
  (void)inner.AddBcdFromString("CC13", Sprintf("%.02f", sale.Money));
  inner.AddRawElement("CC14", Sprintf("%d", sale.GradeID));
  inner.AddRawElement("CC15", sale.ProductName);
  // Volume in hundredths of a litre; the BCD scaling adds two more implied decimals.
  (void)inner.AddBcdFromString("CC16", Sprintf("%.04f", sale.Volume * 100));
  (void)inner.AddBcdFromString("CC17", Sprintf("%.02f", sale.PPU));
  const bool automatic = sale.PayType.empty() || sale.PayType == "Automatic";
  inner.AddRawElement("CC1A", automatic ? "0" : "1");
  return inner.GetTagValues();
}

Err OperationOILWith(KSTService* service, std::string_view runMode, const std::string& vemCmd,
                     const DataElementList& rcvData, DataElementList& rplyData) {
  LOGDebug("Vem Operation [%s]", vemCmd);
  if (vemCmd == "trade") {
    Trade(service, rplyData);
  } else if (vemCmd == "SETFLOW") {
    SetFlow(service, runMode, rcvData, rplyData);
  } else {
    if (!IsProdRunMode(runMode)) rcvData.ShowTags();
    StdLogf("Oil Operation Invalid Command [%s]", vemCmd);
  }
  return std::nullopt;
}

Err OperationOIL(const std::string& vemCmd, DataElementList rcvData, DataElementList& rplyData) {
  return OperationOILWith(glServicePrg.get(), glRunMode, vemCmd, rcvData, rplyData);
}
