// Forecourt sales database: opening the pool, reading the latest pump sales, marking a sale.
#include "forecourt/forecourt_db.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <type_traits>
#include <variant>

#include "await_blocking.h"
#include "build_settings.h"
#include "forecourt/pg_pool.h"
#include "log_utils.h"
#include "platform/platform.h"

const char* const kPumpSalesQuery =
    "SELECT  \n\t\tsale_id,\n\t\tend_date, end_time, \n\t\tpump_id, \n\t\those_id, grade_id,\n\t\t(SELECT id FROM  config_values WHERE library='product' and param_value=ss.grade_id::varchar) as product, \n\t\tvolume, \n\t\tmoney, \n\t\tppu, \n\t\t\"level\", \n\t\tsale_type, \n\t\tinitial_volume, \n\t\tfinal_volume, \n\t\tstart_date, \n\t\tstart_time,\n\t\tpreset_amount,\n\t\tsale_auth,\n\t\tauthorizer,\n\t\t(SELECT pay_payment_type FROM  ssf_addin_payments_data WHERE ss.sale_id = ssf_addin_payments_data.pay_sale_id) as pay_type \n\t\tFROM ssf_pump_sales ss ORDER BY sale_id DESC limit 30";

const char* const kMarkSaleStatement =
    "\nUPDATE \n\tssf_addin_payments_data\nSET \n\tpay_payment_type = $2,\n\tlast_modified_date = $3,\n\tpay_payment_info = $4\nWHERE \n\tpay_sale_id = $1\n\tAND\n\tpay_payment_info IS DISTINCT FROM 'EPOS';";

namespace {

// Whether the sale's payment row is already marked as paid at the POS.
const char* const kSaleMarkedQuery =
    "SELECT 1 FROM ssf_addin_payments_data WHERE pay_sale_id = $1 AND pay_payment_info = 'EPOS' LIMIT 1";

constexpr int kPumpSaleColumns = 20;

// Result columns in query order and the field each fills; hose_id (5th) and grade_id (6th)
// fill HouseID and GradeID, the two fields declared the other way round.
using Target = std::variant<std::string FusionPetrolData::*, std::int32_t FusionPetrolData::*,
                            double FusionPetrolData::*>;
const Target kColumnTargets[kPumpSaleColumns] = {
    &FusionPetrolData::SaleID,      &FusionPetrolData::EndDate,     &FusionPetrolData::EndTime,
    &FusionPetrolData::PumpID,      &FusionPetrolData::HouseID,     &FusionPetrolData::GradeID,
    &FusionPetrolData::ProductName, &FusionPetrolData::Volume,      &FusionPetrolData::Money,
    &FusionPetrolData::PPU,         &FusionPetrolData::Level,       &FusionPetrolData::SaleType,
    &FusionPetrolData::InitVolume,  &FusionPetrolData::FinalVolume, &FusionPetrolData::StartDate,
    &FusionPetrolData::StartTime,   &FusionPetrolData::PresetAmount, &FusionPetrolData::SaleAuth,
    &FusionPetrolData::Authorizer,  &FusionPetrolData::PayType,
};

Err ScanColumn(const PGresult* res, int row, int col, FusionPetrolData& rec) {
  return std::visit(
      [&](auto member) -> Err {
        using Field = std::remove_reference_t<decltype(rec.*member)>;
        if constexpr (std::is_same_v<Field, std::string>) return pg::ScanText(res, row, col, rec.*member);
        if constexpr (std::is_same_v<Field, std::int32_t>) return pg::ScanInt32(res, row, col, rec.*member);
        if constexpr (std::is_same_v<Field, double>) return pg::ScanDouble(res, row, col, rec.*member);
      },
      kColumnTargets[col]);
}

// Converts the columns in order and stops at the first that does not convert; the fields
// before it keep their values.
Err ScanPumpSale(const PGresult* res, int row, FusionPetrolData& rec) {
  if (PQnfields(res) != kPumpSaleColumns)
    return MakeErr(Sprintf("expected %d destination arguments in Scan, not %d", kPumpSaleColumns,
                           PQnfields(res)));
  for (int col = 0; col < kPumpSaleColumns; ++col)
    if (Err err = ScanColumn(res, row, col, rec)) return err;
  return std::nullopt;
}

}  // namespace

PumpReadResult ScanPumpSales(const PGresult* rows) {
  std::vector<FusionPetrolData> dataLst;
  const int n = PQntuples(rows);
  dataLst.reserve(static_cast<std::size_t>(n));
  for (int row = 0; row < n; ++row) {
    FusionPetrolData rec;
    Err err = ScanPumpSale(rows, row, rec);
    LOGDebug("-- %s %s %f", rec.SaleID, rec.ProductName, rec.Money);
    if (err) {
      LOGError("Row Scan Error %s", err->text);
      return {{}, err};
    }
    dataLst.push_back(std::move(rec));
  }
  // The whole result has arrived with the query, so the stepping cannot end in an error.
  return {std::move(dataLst), std::nullopt};
}

DbSettings BuildDbSettings(std::string_view runMode) {
  DbSettings s;
  s.host = std::string(glDbHost);
  s.port = std::string(glDbPort);
  s.dbname = std::string(glDbName);
  s.user = IsProdRunMode(runMode) ? "ssfdbuser" : "postgres";
  const std::filesystem::path exe = platform::OwnExecutablePath();
  s.passfile = (exe.parent_path() / "pgpass.conf").string();
  s.limits.maxOpen = static_cast<std::size_t>(glDbMaxConnections);
  s.limits.waitTimeout = std::chrono::milliseconds(glDbWaitMs);
  s.connectTimeoutS = glDbConnectTimeoutS;
  s.statementTimeoutMs = glDbStatementTimeoutMs;
  s.lockTimeoutMs = glDbLockTimeoutMs;
  // The server ends a long statement itself; the bridge gives up a little later, when the
  // server has not answered at all.
  s.limits.callTimeout = std::chrono::milliseconds(s.statementTimeoutMs) + std::chrono::seconds(5);
  return s;
}

std::string DbConnectionText(const DbSettings& settings) {
  // DateStyle ISO makes date and time values arrive in the form the scans convert. The
  // time-outs keep a locked table or a stalled server from holding a connection for long,
  // and keepalives notice a server that went away without closing.
  return Sprintf("host=%s port=%s user=%s passfile=%s dbname=%s sslmode=disable "
                 "client_encoding=UTF8 application_name=RovOvuConn connect_timeout=%d "
                 "keepalives=1 keepalives_idle=30 keepalives_interval=10 keepalives_count=3 "
                 "options='-c DateStyle=ISO,MDY -c statement_timeout=%d -c lock_timeout=%d'",
                 pg::QuoteConnValue(settings.host), pg::QuoteConnValue(settings.port),
                 pg::QuoteConnValue(settings.user), pg::QuoteConnValue(settings.passfile),
                 pg::QuoteConnValue(settings.dbname), settings.connectTimeoutS,
                 settings.statementTimeoutMs, settings.lockTimeoutMs);
}

Err ConnectForecourtDb(const DbSettings& settings, std::string_view runMode, std::shared_ptr<ForecourtDb>& db) {
  const std::string psqlInfo = DbConnectionText(settings);
  Err err = pg::CheckOpen("postgres", psqlInfo);
  db = err ? nullptr : std::make_shared<ForecourtDb>(psqlInfo, settings.limits);
  if (err) {
    LOGError("PostgreSQL %s", err->text);
    return err;
  }
  if (Err pingErr = db->Ping()) {
    LOGError("DB PING error %s %s", pingErr->text, std::string(runMode));
    return pingErr;
  }
  LOGDebug("Successfully connected!");
  return std::nullopt;
}

Err ConnectPsqlDB(std::shared_ptr<ForecourtDb>& db) {
  return ConnectForecourtDb(BuildDbSettings(glRunMode), glRunMode, db);
}

PumpReadResult SalesStore::ReadPumpData() { return AwaitBlocking(ReadPumpDataAsync()); }

Err SalesStore::SetPumpSale(const std::string& saleIDStr) { return AwaitBlocking(SetPumpSaleAsync(saleIDStr)); }

asio::awaitable<PumpReadResult> ForecourtDb::ReadPumpDataAsync() {
  pg::ResultPtr rows;
  if (Err err = co_await QueryAsync(kPumpSalesQuery, rows)) {
    LOGError("Query Error %s", err->text);
    co_return PumpReadResult{{}, err};
  }
  co_return ScanPumpSales(rows.get());
}

Err ParseSaleID(const std::string& text, std::int32_t& saleID) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* digits = begin;
  if (digits != end && (*digits == '+' || *digits == '-')) ++digits;
  std::int64_t magnitude = 0;
  bool syntaxOk = digits != end;
  for (const char* p = digits; syntaxOk && p != end; ++p) {
    if (*p < '0' || *p > '9') {
      syntaxOk = false;
      break;
    }
    if (magnitude <= std::int64_t{1} << 32) magnitude = magnitude * 10 + (*p - '0');
  }
  if (!syntaxOk) return MakeErr(Sprintf("parsing \"%s\": invalid syntax", text));
  const std::int64_t value = *begin == '-' ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return MakeErr(Sprintf("parsing \"%s\": value out of range", text));
  saleID = static_cast<std::int32_t>(value);
  return std::nullopt;
}

std::string SaleMarkStamp(const std::tm& local) {
  return Sprintf("%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
}

asio::awaitable<Err> ForecourtDb::SetPumpSaleAsync(std::string saleIDStr) {
  std::int32_t saleID = 0;
  if (Err err = ParseSaleID(saleIDStr, saleID)) co_return err;
  const std::string mDate = SaleMarkStamp(platform::LocalTime(std::time(nullptr)));
  // Safe to repeat after a broken connection: the EPOS guard makes a second run a no-op.
  // A payment row whose info is still NULL is marked too: it has not been paid yet.
  const std::string id = std::to_string(saleID);
  long long changed = 0;
  std::vector<std::string> markParams{id, "POS", mDate, "EPOS"};  // named: GCC 12 cannot take a braced list here
  if (Err err = co_await ExecAsync(kMarkSaleStatement, std::move(markParams), &changed)) co_return err;
  if (changed > 0) co_return std::nullopt;
  // Nothing changed: fine when the sale was marked before (a repeated request), but a
  // sale without a payment row was not marked and must not be confirmed to the ECR.
  pg::ResultPtr rows;
  std::vector<std::string> idParam(1, id);
  if (Err err = co_await QueryParamsAsync(kSaleMarkedQuery, std::move(idParam), rows)) co_return err;
  if (PQntuples(rows.get()) == 0) co_return MakeErr(Sprintf("sale %d has no payment row to mark", saleID));
  co_return std::nullopt;
}
