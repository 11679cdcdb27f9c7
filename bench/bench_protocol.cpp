// Protocol costs: checking and decoding a typical request, building and framing a 30-sale reply.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/frames.h"
#include "protocol/tags.h"
#include "protocol/tlv.h"

namespace {

// The version 1 "trade" request: DBA7 VEM, CC00 trade, DB29 00000001.
const Bytes kTradeRequest = {0x01, 0x00, 0x1C, 0x01, 0x01, 0x01, 0xDB, 0xA7, 0x03, 0x56, 0x45,
                             0x4D, 0xCC, 0x00, 0x05, 0x74, 0x72, 0x61, 0x64, 0x65, 0xDB, 0x29,
                             0x08, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31, 0x68};

void BM_DecodeTradeRequest(benchmark::State& state) {
  for (auto _ : state) {
    const EcrFrame frame = ECRCheckFrame(kTradeRequest);
    DataElementList list;
    (void)KstEcrParse(frame.payload, list);
    benchmark::DoNotOptimize(list.GetValueFromStart(tags::kCommand));
  }
}
BENCHMARK(BM_DecodeTradeRequest);

// One sale block as the trade command builds it.
Bytes SaleBlock(int i) {
  DataElementList sale;
  sale.AddRawElement(tags::kSaleId, std::to_string(100000 + i));
  sale.AddRawElement(tags::kSaleDate, "2019-03-14");
  (void)sale.AddBcdFromString(tags::kMoney, "250.00");
  sale.AddRawElement(tags::kGradeCode, "3");
  sale.AddRawElement(tags::kProductName, "AI-92");
  (void)sale.AddBcdFromString(tags::kVolume, "1000.0000");
  (void)sale.AddBcdFromString(tags::kPrice, "25.00");
  sale.AddRawElement(tags::kUploaded, "0");
  return sale.GetTagValues();
}

void BM_Encode30SaleReply(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    DataElementList reply;
    for (int i = 0; i < 30; ++i) reply.AddRawElement(tags::kTradeBlock, SaleBlock(i));
    reply.AddRawElement(tags::kTradeBlockCount, "30");
    reply.AddRawElement(tags::kResponseCode, "000");
    reply.AddRawElement(tags::kResponseMessage, "OK");
    const Bytes frame = reply.GetECRRawBytes();
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode30SaleReply);

// The debug rendering of one sale block, what ShowTags pays per CC1B when debug is on.
void BM_RenderSaleBlock(benchmark::State& state) {
  DataElementList reply;
  reply.AddRawElement(tags::kTradeBlock, SaleBlock(1));
  for (auto _ : state) benchmark::DoNotOptimize(reply.Elements[0].DisplayValue());
}
BENCHMARK(BM_RenderSaleBlock);

}  // namespace

BENCHMARK_MAIN();
