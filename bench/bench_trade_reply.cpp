// CPU cost of the bridge's own work around one trade request: decoding the request frame,
// scanning the 30 rows of the sales query and building the reply frame (the parts that
// are not database or TCP).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "forecourt/forecourt_db.h"
#include "forecourt/fuel_operations.h"
#include "forecourt/pg_pool.h"
#include "protocol/frames.h"
#include "protocol/tags.h"
#include "protocol/tlv.h"

namespace {

// Builds 30 sales in memory with deterministic values: SaleID counts down from 101000 to 100971,
// and pump, grade and house cycle through 1–6, 1–4 and 1–3.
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
    // The modulo is taken on integers and the division on doubles, so i = 2 gives 5 + 74/100.0 =
    // 5.74, and Money becomes 5.74 × 23.8 = 136.612.
    s.Volume = 5 + (i * 37) % 5500 / 100.0;
    s.PPU = 23.8;
    s.Money = s.Volume * s.PPU;
    // A zero remainder picks "Cash", so sales 0, 3, 6 … are cash and the rest are "Automatic".
    s.PayType = i % 3 ? "Automatic" : "Cash";
    sales.push_back(s);
  }
  return sales;
}

// The sales are built once, outside the timed loop, so each iteration times only building the 30
// blocks, adding the trailer elements and framing the reply.
void BM_TradeReplyFrame(benchmark::State& state) {
  const auto sales = ThirtySales();
  for (auto _ : state) {
    DataElementList rplyData;
    // The 30 trade blocks go in before the count, code and message, the same order the loadgen's
    // reply check expects.
    for (const auto& sale : sales) rplyData.AddRawElement(tags::kTradeBlock, TradeBlock(sale));
    rplyData.AddRawElement(tags::kTradeBlockCount, std::string_view("30"));
    rplyData.AddRawElement(tags::kResponseCode, std::string_view("000"));
    rplyData.AddRawElement(tags::kResponseMessage, std::string_view("OK"));
    Bytes frame = rplyData.GetECRRawBytes();
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_TradeReplyFrame);

// The sales query's answer as libpq holds it, made without a server: its 20 columns with
// their types in the forecourt schema, 30 rows of text values.
pg::ResultPtr ThirtySaleRows() {
  // These are the server's built-in type OIDs for the named types.
  constexpr Oid kInt4 = 23, kInt2 = 21, kVarchar = 1043, kTime = 1083, kDate = 1082, kNumeric = 1700;
  const struct {
    const char* name;
    Oid type;
  } columns[] = {{"sale_id", kInt4},        {"end_date", kVarchar},      {"end_time", kTime},
                 {"pump_id", kInt2},        {"hose_id", kInt2},          {"grade_id", kInt2},
                 {"product", kVarchar},     {"volume", kNumeric},        {"money", kNumeric},
                 {"ppu", kNumeric},         {"level", kInt2},            {"sale_type", kInt2},
                 {"initial_volume", kNumeric}, {"final_volume", kNumeric}, {"start_date", kDate},
                 {"start_time", kTime},     {"preset_amount", kNumeric}, {"sale_auth", kVarchar},
                 {"authorizer", kVarchar},  {"pay_type", kVarchar}};
  // A result made with no connection and the tuples-ok status can be filled locally.
  pg::ResultPtr res(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  PGresAttDesc attrs[20] = {};
  for (int c = 0; c < 20; ++c) {
    attrs[c].name = const_cast<char*>(columns[c].name);
    attrs[c].typid = columns[c].type;
    // A typlen of -1 marks the column as variable-length, and an atttypmod of -1 means no
    // modifier.
    attrs[c].typlen = -1;
    attrs[c].atttypmod = -1;
  }
  // The columns must be set before any value, because PQsetvalue checks the column index against
  // them.
  PQsetResultAttrs(res.get(), 20, attrs);
  for (int row = 0; row < 30; ++row) {
    const int id = 101000 - row;
    // Row 0 has id 101000, so pump_id is 1 + 2 = 3, hose_id is 1 + 2 = 3, grade_id is 1 + 0 = 1,
    // product is 10 and sale_type is 0.
    const std::string values[20] = {std::to_string(id), "2019-03-15", "14:06:00", std::to_string(1 + id % 6),
                                    std::to_string(1 + id % 3), std::to_string(1 + id % 4),
                                    std::to_string(10 + id % 4), "37.150", "883.17", "23.800", "1",
                                    std::to_string(id % 2), "3180500.000", "3180537.150", "2019-03-15",
                                    "14:03:00", "0.00", "POSTPAY", "CASHIER01", "Automatic"};
    // libpq copies each value into the result, so the per-row strings may go out of scope; a row
    // index equal to the current row count appends the row.
    for (int c = 0; c < 20; ++c)
      PQsetvalue(res.get(), row, c, const_cast<char*>(values[c].c_str()), static_cast<int>(values[c].size()));
  }
  return res;
}

// The rows are made once, so each iteration times only the scan; any error or a count other than
// 30 marks the run as failed.
void BM_TradeRowScan(benchmark::State& state) {
  const pg::ResultPtr rows = ThirtySaleRows();
  for (auto _ : state) {
    PumpReadResult read = ScanPumpSales(rows.get());
    if (read.err || read.dataLst.size() != 30) state.SkipWithError("the rows did not scan");
    benchmark::DoNotOptimize(read.dataLst.data());
  }
}
BENCHMARK(BM_TradeRowScan);

// The wire bytes come from the encoder itself, built once, so the loop times only the frame check,
// the payload parse and the command lookup.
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
