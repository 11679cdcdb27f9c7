// CPU cost of the bridge's own work around one trade request: decoding the request frame
// and building the reply frame of 30 sales (the parts that are not database or TCP).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "forecourt/fuel_operations.h"
#include "protocol/frames.h"
#include "protocol/tags.h"
#include "protocol/tlv.h"

namespace {

std::vector<FusionPetrolData> ThirtySales() {
  std::vector<FusionPetrolData> sales;
  for (int i = 0; i < 30; ++i) {
    FusionPetrolData s;
    s.SaleID = std::to_string(101000 - i);
    s.EndDate = "2021-01-09";
    s.EndTime = "14:06:00";
    s.PumpID = 1 + i % 6;
    s.GradeID = 1 + i % 4;
    s.HouseID = 1 + i % 3;
    s.ProductName = std::to_string(10 + i % 4);
    s.Volume = 5 + (i * 37) % 5500 / 100.0;
    s.PPU = 23.8;
    s.Money = s.Volume * s.PPU;
    s.PayType = i % 3 ? "Automatic" : "Cash";
    sales.push_back(s);
  }
  return sales;
}

void BM_TradeReplyFrame(benchmark::State& state) {
  const auto sales = ThirtySales();
  for (auto _ : state) {
    DataElementList rplyData;
    for (const auto& sale : sales) rplyData.AddRawElement(tags::kTradeBlock, TradeBlock(sale));
    rplyData.AddRawElement(tags::kTradeBlockCount, std::string_view("30"));
    rplyData.AddRawElement(tags::kResponseCode, std::string_view("000"));
    rplyData.AddRawElement(tags::kResponseMessage, std::string_view("OK"));
    Bytes frame = rplyData.GetECRRawBytes();
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_TradeReplyFrame);

void BM_TradeRequestDecode(benchmark::State& state) {
  DataElementList req;
  req.EcrVersion = 1;
  req.EcrClass = 1;
  req.EcrCommand = 1;
  req.AddRawElement(tags::kOperation, std::string_view("VEM"));
  req.AddRawElement(tags::kCommand, std::string_view("trade"));
  req.AddRawElement(tags::kTerminalId, std::string_view("00000001"));
  const Bytes wire = req.GetECRRawBytes();
  for (auto _ : state) {
    const EcrFrame frame = ECRCheckFrame(wire);
    DataElementList rcvData;
    benchmark::DoNotOptimize(KstEcrParse(frame.payload, rcvData));
    benchmark::DoNotOptimize(rcvData.GetValueFromStart(tags::kCommand));
  }
}
BENCHMARK(BM_TradeRequestDecode);

}  // namespace

BENCHMARK_MAIN();
