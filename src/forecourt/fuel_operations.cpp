// Fuel operations: the trade reply built from the latest pump sales, and SETFLOW.
#include "forecourt/fuel_operations.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "await_blocking.h"
#include "build_settings.h"
#include "log_utils.h"
#include "protocol/bcd.h"
#include "protocol/tags.h"

namespace {

const char* const kNoSaleMessage = "Pump мэдээлэл олдсонгүй";

void AppendResponse(DataElementList& rplyData, std::string_view code, std::string_view message) {
  rplyData.AddRawElement(tags::kResponseCode, code);
  rplyData.AddRawElement(tags::kResponseMessage, message);
}

asio::awaitable<void> Trade(SalesStore* store, DataElementList& rplyData) {
  PumpReadResult read{{}, MakeErr("sql: database is closed")};
  if (store) read = co_await store->ReadPumpDataAsync();
  const std::size_t n = std::min(read.dataLst.size(), kMaxTradeBlocks);
  if (n == 0) {
    if (read.err) {
      LOGError("Get Pump Error %s", read.err->text);
      AppendResponse(rplyData, "376", "Fusion Database Error");
    } else {
      AppendResponse(rplyData, "375", kNoSaleMessage);
    }
    co_return;
  }
  rplyData.Elements.reserve(rplyData.Elements.size() + n + 3);
  // A block too long for its length byte stays in the list but is logged and left out when
  // the reply is encoded ("TAG Convert Fail"); the count names the blocks that go out. When
  // none does, the read still succeeded: "000" with a count of 0.
  std::size_t sent = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes block = TradeBlock(read.dataLst[i]);
    if (block.size() <= kMaxTlvValueBytes) ++sent;
    rplyData.AddRawElement(tags::kTradeBlock, std::move(block));
  }
  rplyData.AddRawElement(tags::kTradeBlockCount, std::to_string(sent));
  AppendResponse(rplyData, "000", "OK");
}

asio::awaitable<void> SetFlow(SalesStore* store, std::string_view runMode, const DataElementList& rcvData,
                              DataElementList& rplyData) {
  if (!IsProdRunMode(runMode)) {
    AppendResponse(rplyData, "000", "OK");
    co_return;
  }
  const std::string saleID = rcvData.GetValueFromStart(tags::kSaleId);
  LOGError("TODO: Update Set Database %s", saleID);
  Err err = MakeErr("sql: database is closed");
  if (store) err = co_await store->SetPumpSaleAsync(saleID);
  if (err)
    AppendResponse(rplyData, "375", "OIL Set Pay Fail");
  else
    AppendResponse(rplyData, "000", "OK");
}

// The integer nearest to value × 10^decimals (2 or 4), ties to even: the digits of
// printf's fixed text of `value` with that many decimals. Computed in integers on the
// exact binary value (mantissa × 5^decimals, shifted by its power of two), so no float
// rounding enters. Amounts from 2^40 on, infinities and NaN give none.
std::optional<std::int64_t> RoundedScaledDigits(double value, int decimals) {
  if (!(std::fabs(value) < 0x1p40)) return std::nullopt;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);  // |value| = fraction × 2^exponent
  // |value| × 10^decimals = mantissa × 5^decimals × 2^(exponent − 53 + decimals).
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53)) * (decimals == 2 ? 25u : 625u);
  const int down = 53 - exponent - decimals;  // at least 9 below 2^40
  std::uint64_t digits = 0;
  if (down < 64) {
    digits = mantissa >> down;
    const std::uint64_t rest = mantissa & ((std::uint64_t{1} << down) - 1);
    const std::uint64_t half = std::uint64_t{1} << (down - 1);
    if (rest > half || (rest == half && (digits & 1) != 0)) ++digits;
  }  // else below half a unit (the mantissa is under 2^63): 0
  const auto magnitude = static_cast<std::int64_t>(digits);
  return std::signbit(value) ? -magnitude : magnitude;
}

// Hundredths of an amount as its printf "%.0<decimals>f" text converts to BCD (digits
// beyond the hundredths cut off toward zero); a text that does not convert (inf, nan, out
// of range) is logged for `tag` and gives none.
std::optional<std::int64_t> AmountHundredths(std::string_view tag, double value, int decimals) {
  // Most amounts: their digits straight from the exact value, without a text.
  if (const auto digits = RoundedScaledDigits(value, decimals))
    return decimals == 2 ? *digits : *digits / 100;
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
void AppendText(std::string_view tag, std::string_view value, Bytes& block) {
  if (Err err = AppendTlv(tag, value, block)) LOGError("TAG Convert Fail %s : %s", std::string(tag), err->text);
}

}  // namespace

Bytes TradeBlock(const FusionPetrolData& sale) {
  // The amounts are converted first: their errors are logged before any element that
  // fails to encode, the order of a block built as a list and encoded afterwards.
  const std::optional<std::int64_t> money = AmountHundredths(tags::kMoney, sale.Money, 2);
  // Volume in hundredths of a litre; the BCD scaling adds two more implied decimals.
  const std::optional<std::int64_t> volume = AmountHundredths(tags::kVolume, sale.Volume * 100, 4);
  const std::optional<std::int64_t> ppu = AmountHundredths(tags::kPrice, sale.PPU, 2);
  char grade[16];
  const std::string_view gradeText(grade, static_cast<std::size_t>(
                                              std::to_chars(grade, grade + sizeof grade, sale.GradeID).ptr - grade));
  const bool automatic = sale.PayType.empty() || sale.PayType == "Automatic";

  Bytes block;
  block.reserve(8 * 3 + sale.SaleID.size() + sale.EndDate.size() + sale.ProductName.size() + gradeText.size() +
                3 * 10 + 1);
  AppendText(tags::kSaleId, sale.SaleID, block);
  AppendText(tags::kSaleDate, sale.EndDate, block);
  if (money) (void)AppendBcdTlv(tags::kMoney, *money, block);
  AppendText(tags::kGradeCode, gradeText, block);
  AppendText(tags::kProductName, sale.ProductName, block);
  if (volume) (void)AppendBcdTlv(tags::kVolume, *volume, block);
  if (ppu) (void)AppendBcdTlv(tags::kPrice, *ppu, block);
  AppendText(tags::kUploaded, automatic ? "0" : "1", block);
  return block;
}

bool NeedsDatabase(std::string_view runMode, const std::string& vemCmd) {
  return vemCmd == "trade" || (vemCmd == "SETFLOW" && IsProdRunMode(runMode));
}

void OperationOIL(SalesStore* store, std::string_view runMode, const std::string& vemCmd,
                  const DataElementList& rcvData, DataElementList& rplyData) {
  AwaitBlocking(OperationOILAsync(store, runMode, vemCmd, rcvData, rplyData));
}

asio::awaitable<void> OperationOILAsync(SalesStore* store, std::string_view runMode, const std::string& vemCmd,
                                        const DataElementList& rcvData, DataElementList& rplyData) {
  LOGDebug("Vem Operation [%s]", vemCmd);
  if (vemCmd == "trade") {
    co_await Trade(store, rplyData);
  } else if (vemCmd == "SETFLOW") {
    co_await SetFlow(store, runMode, rcvData, rplyData);
  } else {
    if (!IsProdRunMode(runMode)) rcvData.ShowTags();
    StdLogf("Oil Operation Invalid Command [%s]", vemCmd);
  }
}
