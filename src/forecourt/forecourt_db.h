// Forecourt sales database: the pump-sale record, the pooled PostgreSQL handle and its two
// operations, reading the latest sales and marking a sale as paid at the POS.
#pragma once
#include <asio.hpp>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "forecourt/pg_pool.h"

// One pump sale as read from the forecourt database.
struct FusionPetrolData {
  std::string SaleID;
  std::string EndDate;
  std::string EndTime;
  std::int32_t PumpID = 0;
  std::int32_t GradeID = 0;
  std::int32_t HouseID = 0;
  std::string ProductName;
  double Volume = 0;
  double Money = 0;
  double PPU = 0;
  std::int32_t Level = 0;
  std::int32_t SaleType = 0;
  double InitVolume = 0;
  double FinalVolume = 0;
  std::string StartDate;
  std::string StartTime;
  double PresetAmount = 0;
  std::string SaleAuth;
  std::string Authorizer;
  std::string PayType;
};

// The statements the bridge sends; the benchmark measures its floors with the same texts.
// The latest 30 pump sales, newest first, in the column order of FusionPetrolData.
extern const char* const kPumpSalesQuery;
// Marks the payment row of sale $1 as paid at the POS ($2 payment type, $3 time stamp, $4
// payment info "EPOS"). A row marked before is left alone, so a repeat changes nothing.
extern const char* const kMarkSaleStatement;

struct PumpReadResult {
  std::vector<FusionPetrolData> dataLst;
  Err err;
};

// The sales of a result of kPumpSalesQuery, in result order; the first row that does not
// convert fails the read (logged) and gives no sales.
PumpReadResult ScanPumpSales(const PGresult* rows);

// What the fuel operations need of the forecourt database: each call awaited on the
// caller's event loop, or run to its end on the calling thread.
class SalesStore {
 public:
  virtual ~SalesStore() = default;
  virtual asio::awaitable<PumpReadResult> ReadPumpDataAsync() = 0;
  virtual asio::awaitable<Err> SetPumpSaleAsync(std::string saleIDStr) = 0;
  PumpReadResult ReadPumpData();
  Err SetPumpSale(const std::string& saleIDStr);
};

// A database that answers every call with one error: a store that could not be reached.
class UnavailableStore : public SalesStore {
 public:
  explicit UnavailableStore(Error reason) : reason_(std::move(reason)) {}
  asio::awaitable<PumpReadResult> ReadPumpDataAsync() override { co_return PumpReadResult{{}, reason_}; }
  asio::awaitable<Err> SetPumpSaleAsync(std::string) override { co_return reason_; }

 private:
  Error reason_;
};

// The database handle: a thread-safe, bounded pool of connections with the sales
// operations on it.
class ForecourtDb : public pg::Pool, public SalesStore {
 public:
  using Pool::Pool;
  // The 30 newest sales, newest first; on a failed query or a row that does not convert,
  // the error (logged) and no sales.
  asio::awaitable<PumpReadResult> ReadPumpDataAsync() override;
  // Marks the sale as paid at the POS. A sale id that is no int32 is refused before
  // anything is sent; a sale without a payment row is an error.
  asio::awaitable<Err> SetPumpSaleAsync(std::string saleIDStr) override;
};

// Where and as whom the bridge connects. The password is never part of it: libpq reads it
// from the pgpass-format file `passfile`.
struct DbSettings {
  std::string host;
  std::string port;
  std::string dbname;
  std::string user;
  std::string passfile;
  // What the bridge may take of a server it shares with the forecourt controller.
  pg::PoolLimits limits;
  int connectTimeoutS = 5;
  int statementTimeoutMs = 15000;
  int lockTimeoutMs = 10000;
};

// The settings of this build: host, port and database from the build settings, the user
// by run mode ("ssfdbuser" in production, "postgres" otherwise), the password file
// "pgpass.conf" beside the executable, and the bounds of the build settings.
DbSettings BuildDbSettings(std::string_view runMode);
// The key=value connection text for the settings.
std::string DbConnectionText(const DbSettings& settings);
// Opens the pool into `db` and pings it; logs and returns what went wrong. A connection
// text that does not parse leaves `db` empty; a failed ping keeps it, so later requests try
// again.
Err ConnectForecourtDb(const DbSettings& settings, std::string_view runMode, std::shared_ptr<ForecourtDb>& db);
// The start-up step: the database of this build's settings and run mode into `db`.
Err ConnectPsqlDB(std::shared_ptr<ForecourtDb>& db);
// The sale-id parse of SETFLOW: optional sign, decimal digits, signed 32-bit range.
Err ParseSaleID(const std::string& text, std::int32_t& saleID);
// The fourteen-digit local time stamp YYYYMMDDhhmmss of a sale marking.
std::string SaleMarkStamp(const std::tm& local);
