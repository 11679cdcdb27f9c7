// Fuel operations: the trade reply built from the latest pump sales, and SETFLOW.
#include "fusion_logic.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "build_settings.h"
#include "kst_ecr.h"
#include "kst_service.h"
#include "log_utils.h"

namespace {

const char* const kNoSaleMessage = "Pump мэдээлэл олдсонгүй";

void AppendResponse(DataElementList& rplyData, std::string_view code, std::string_view message) {
  rplyData.AddRawElement("DB27", code);
  rplyData.AddRawElement("D603", message);
}

void Trade(SalesStore* service, DataElementList& rplyData) {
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
  rplyData.Elements.reserve(rplyData.Elements.size() + n + 3);
  // A block too long for its length byte stays in the list but is logged and left out when
  // the reply is encoded ("TAG Convert Fail"); the count names the blocks that go out. When
  // none does, the read still succeeded: "000" with a count of 0.
  std::size_t sent = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes block = TradeBlock(read.dataLst[i]);
    if (block.size() <= kMaxTlvValueBytes) ++sent;
    rplyData.AddRawElement("CC1B", std::move(block));
  }
  rplyData.AddRawElement("CC1C", std::to_string(sent));
  AppendResponse(rplyData, "000", "OK");
}

void SetFlow(SalesStore* service, std::string_view runMode, const DataElementList& rcvData,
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

// Hundredths of an amount as its printf "%.0<decimals>f" text converts to BCD; a text
// that does not convert (inf, nan, out of range) is logged for `tag` and gives none.
std::optional<std::int64_t> AmountHundredths(const char* tag, double value, int decimals) {
  fmt::memory_buffer text;  // holds even the longest fixed-point double without allocating
  if (decimals == 2)
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("{:.2f}"), value);
  else
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("{:.4f}"), value);
  std::int64_t hundredths = 0;
  if (Err err = HundredthsFromText(std::string_view(text.data(), text.size()), hundredths)) {
    LOGError("Tag %s: Conv error %s ", std::string(tag), err->text);
    return std::nullopt;
  }
  return hundredths;
}

// One text element of a sale block; one that cannot be encoded is logged and left out.
void AppendText(const char* tag, std::string_view value, Bytes& block) {
  if (Err err = AppendTlv(tag, value, block)) LOGError("TAG Convert Fail %s : %s", std::string(tag), err->text);
}

}  // namespace

Bytes TradeBlock(const FusionPetrolData& sale) {
  // The amounts are converted first: their errors are logged before any element that
  // fails to encode, the order of a block built as a list and encoded afterwards.
  const std::optional<std::int64_t> money = AmountHundredths("CC13", sale.Money, 2);
  // Volume in hundredths of a litre; the BCD scaling adds two more implied decimals.
  const std::optional<std::int64_t> volume = AmountHundredths("CC16", sale.Volume * 100, 4);
  const std::optional<std::int64_t> ppu = AmountHundredths("CC17", sale.PPU, 2);
  char grade[16];
  const std::string_view gradeText(grade, static_cast<std::size_t>(
                                              std::to_chars(grade, grade + sizeof grade, sale.GradeID).ptr - grade));
  const bool automatic = sale.PayType.empty() || sale.PayType == "Automatic";

  Bytes block;
  block.reserve(8 * 3 + sale.SaleID.size() + sale.EndDate.size() + sale.ProductName.size() + gradeText.size() +
                3 * 10 + 1);
  AppendText("CC10", sale.SaleID, block);
  AppendText("CC11", sale.EndDate, block);
  if (money) (void)AppendBcdTlv("CC13", *money, block);
  AppendText("CC14", gradeText, block);
  AppendText("CC15", sale.ProductName, block);
  if (volume) (void)AppendBcdTlv("CC16", *volume, block);
  if (ppu) (void)AppendBcdTlv("CC17", *ppu, block);
  AppendText("CC1A", automatic ? "0" : "1", block);
  return block;
}

bool NeedsDatabase(std::string_view runMode, const std::string& vemCmd) {
  return vemCmd == "trade" || (vemCmd == "SETFLOW" && IsProdRunMode(runMode));
}

Err OperationOILWith(SalesStore* service, std::string_view runMode, const std::string& vemCmd,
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
