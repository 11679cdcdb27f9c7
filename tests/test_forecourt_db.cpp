// Forecourt database against a throwaway PostgreSQL cluster: connecting, reading the latest
// sales with their conversions, marking a sale, and surviving a server that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "forecourt/forecourt_db.h"
#include "forecourt/pg_pool.h"
#include "log_capture.h"
#include "pg_cluster.h"
#include "seeded_forecourt.h"
#include "platform/platform.h"
#include "test_process.h"

namespace {


class ForecourtDbTest : public SeededForecourtTest {
 protected:
  // Connects with the fixture's pass file under run mode DEV and stores the handle in db. Callers
  // check the returned Err, because db can be set even when the connection check fails, as the
  // database-down test shows.
  Err Connect(const std::string& user = "postgres") {
    return ConnectForecourtDb(cluster.Settings(user, passfile), "DEV", db);
  }

  // Each Connect replaces this handle; tests that need a second handle keep a local one of their
  // own.
  std::shared_ptr<ForecourtDb> db;
};

// The fixture's newest sale is 417, so thirty rows newest first run from 417 down to 388. Row 0 is
// then checked field by field against the fixture values.
TEST_F(ForecourtDbTest, ReadsThe30NewestSalesNewestFirstWithTheirFields) {
  ASSERT_EQ(ErrText(Connect()), "");
  const PumpReadResult r = db->ReadPumpData();
  ASSERT_EQ(ErrText(r.err), "");
  ASSERT_EQ(r.dataLst.size(), 30u);
  // i = 0 expects "417" and i = 29 expects "388".
  for (std::size_t i = 0; i < r.dataLst.size(); ++i)
    EXPECT_EQ(r.dataLst[i].SaleID, std::to_string(417 - static_cast<int>(i)));

  const FusionPetrolData& newest = r.dataLst[0];
  EXPECT_EQ(newest.EndDate, "2019-03-14");  // a text column, as stored
  // A time column comes out as RFC 3339 on the date 0000-01-01, as the text scan test shows for
  // '10:20:30'::time.
  EXPECT_EQ(newest.EndTime, "0000-01-01T10:20:30Z");
  EXPECT_EQ(newest.PumpID, 4);
  EXPECT_EQ(newest.HouseID, 2);  // hose_id, the fifth column
  EXPECT_EQ(newest.GradeID, 3);  // grade_id, the sixth column
  EXPECT_EQ(newest.ProductName, "12");
  EXPECT_DOUBLE_EQ(newest.Volume, 10.0);
  EXPECT_DOUBLE_EQ(newest.Money, 250.0);
  EXPECT_DOUBLE_EQ(newest.PPU, 25.0);
  EXPECT_EQ(newest.Level, 1);
  EXPECT_EQ(newest.SaleType, 1);
  EXPECT_DOUBLE_EQ(newest.InitVolume, 310667.177);
  EXPECT_DOUBLE_EQ(newest.FinalVolume, 310677.177);
  // A date column is written as midnight UTC in RFC 3339. EndDate above is text and passes through
  // unchanged.
  EXPECT_EQ(newest.StartDate, "2019-03-14T00:00:00Z");
  EXPECT_EQ(newest.StartTime, "0000-01-01T10:19:30Z");
  EXPECT_DOUBLE_EQ(newest.PresetAmount, 255.0);
  EXPECT_EQ(newest.SaleAuth, "PREPAY");
  EXPECT_EQ(newest.Authorizer, "CASHIER01");
  EXPECT_EQ(newest.PayType, "Automatic");
}

TEST_F(ForecourtDbTest, EmptySalesTableGivesAnEmptyListAndNoError) {
  // Both tables are emptied so the read finds no rows at all. An empty result must give an empty
  // list with no error, not a failure.
  ASSERT_EQ(ErrText(cluster.Exec("DELETE FROM ssf_addin_payments_data; DELETE FROM ssf_pump_sales")), "");
  ASSERT_EQ(ErrText(Connect()), "");
  const PumpReadResult r = db->ReadPumpData();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.dataLst.empty());
}

// Each case changes the fixture so that one column of one row among the newest 30 no
// longer converts to its field; the whole read must fail, never give a shorter list.
TEST_F(ForecourtDbTest, AColumnThatDoesNotConvertFailsTheWholeRead) {
  // column is the name that the error text must contain, so each case shows that the read names
  // the column that failed.
  struct Case {
    const char* name;
    const char* sql;
    const char* column;
  };
  const Case cases[] = {
      {"no payment row", "DELETE FROM ssf_addin_payments_data WHERE pay_sale_id = 400", "pay_type"},
      {"NULL payment type", "UPDATE ssf_addin_payments_data SET pay_payment_type = NULL WHERE pay_sale_id = 390",
       "pay_type"},
      {"grade without product", "UPDATE ssf_pump_sales SET grade_id = 9 WHERE sale_id = 410", "product"},
      {"NULL authorizer", "UPDATE ssf_pump_sales SET authorizer = NULL WHERE sale_id = 417", "authorizer"},
      {"pump id beyond 32 bits",
       "ALTER TABLE ssf_pump_sales ALTER pump_id TYPE bigint; UPDATE ssf_pump_sales SET pump_id = 3000000000 "
       "WHERE sale_id = 405",
       "pump_id"},
      {"fractional level", "ALTER TABLE ssf_pump_sales ALTER \"level\" TYPE numeric; UPDATE ssf_pump_sales SET "
                           "\"level\" = 1.5 WHERE sale_id = 405",
       "level"},
      {"volume that is no number", "ALTER TABLE ssf_pump_sales ALTER volume TYPE varchar; UPDATE ssf_pump_sales SET "
                                   "volume = '12,5' WHERE sale_id = 405",
       "volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // BEGIN and COMMIT make the ALTER and the UPDATE of a case apply together.
    ASSERT_EQ(ErrText(cluster.Exec(std::string("BEGIN; ") + c.sql + "; COMMIT")), "");
    // A new handle per case, connected after the change and kept apart from the fixture's db.
    std::shared_ptr<ForecourtDb> fresh;
    ASSERT_EQ(ErrText(ConnectForecourtDb(cluster.Settings("postgres", passfile), "DEV", fresh)), "");
    PumpReadResult r;
    // stderr is captured during the read so the logged scan error can be matched against the
    // returned error text.
    const std::string log = CapturedStderr([&] { r = fresh->ReadPumpData(); });
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text.find(c.column), std::string::npos) << r.err->text;
    EXPECT_TRUE(r.dataLst.empty());
    // The log line carries the same text as the returned error, after the words Row Scan Error.
    EXPECT_NE(log.find("Row Scan Error " + r.err->text), std::string::npos) << log;
    // Restore the fixture for the next case.
    ASSERT_EQ(ErrText(cluster.Exec("DROP TABLE ssf_addin_payments_data, ssf_pump_sales, config_values")), "");
    ASSERT_EQ(ErrText(cluster.Exec(ForecourtFixtureSql())), "");
  }
}

// Deleting the payment row of 415 makes the third newest row fail. Rows 417 and 416 are logged
// before it and the scan stops there, so nothing of 414 appears.
TEST_F(ForecourtDbTest, EveryRowReadIsLoggedAlsoTheOneThatFails) {
  ASSERT_EQ(ErrText(cluster.Exec("DELETE FROM ssf_addin_payments_data WHERE pay_sale_id = 415")), "");
  ASSERT_EQ(ErrText(Connect()), "");
  const std::string log = CapturedStderr([&] { (void)db->ReadPumpData(); });
  // Each log line is "Debug --" followed by SaleID, ProductName and Money with six decimals,
  // matching the newest row's 417, 12 and 250.
  EXPECT_NE(log.find("Debug -- 417 12 250.000000"), std::string::npos) << log;
  EXPECT_NE(log.find("Debug -- 416 11 796.590000"), std::string::npos) << log;
  // The failing row has its fields up to pay_type, the last column.
  EXPECT_NE(log.find("Debug -- 415 13 1206.080000"), std::string::npos) << log;
  EXPECT_EQ(log.find("Debug -- 414 "), std::string::npos) << log;
}

// 387 is the 31st newest sale (417 - 30). Removing its payment row must not affect a read limited
// to 30 rows, whose last entry stays 388.
TEST_F(ForecourtDbTest, SalesBeyondTheNewest30DoNotTakePart) {
  // A sale without payment row outside the newest 30 is never scanned.
  ASSERT_EQ(ErrText(cluster.Exec("DELETE FROM ssf_addin_payments_data WHERE pay_sale_id = 387")), "");
  ASSERT_EQ(ErrText(Connect()), "");
  const PumpReadResult r = db->ReadPumpData();
  ASSERT_EQ(ErrText(r.err), "");
  ASSERT_EQ(r.dataLst.size(), 30u);
  EXPECT_EQ(r.dataLst.back().SaleID, "388");
}

TEST_F(ForecourtDbTest, TimestampColumnsComeOutInRfc3339Form) {
  // start_date becomes a timestamp holding the date plus start_time, so the sale's 10:19:30 start
  // shows in StartDate. EndDate stays text and is unchanged.
  ASSERT_EQ(ErrText(cluster.Exec("ALTER TABLE ssf_pump_sales ALTER start_date TYPE timestamp "
                                 "USING start_date + start_time")),
            "");
  ASSERT_EQ(ErrText(Connect()), "");
  const PumpReadResult r = db->ReadPumpData();
  ASSERT_EQ(ErrText(r.err), "");
  EXPECT_EQ(r.dataLst[0].StartDate, "2019-03-14T10:19:30Z");
  EXPECT_EQ(r.dataLst[0].EndDate, "2019-03-14");
}

// The text scan by column type, straight from the server's text output.
TEST_F(ForecourtDbTest, TextScanConvertsByColumnType) {
  // Each case sets the session time zone, selects one expression and expects the scanned text for
  // row 0, column 0.
  struct Case {
    const char* zone;  // session time zone, which decides the offset of timestamptz output
    const char* expr;
    const char* want;
  };
  // Dates and timestamps without zone get Z whatever the session zone. Timestamptz gets the
  // session's offset, or Z for UTC. Times are placed on 0000-01-01, and 24:00:00 rolls over to
  // 0000-01-02. Infinity, BC dates, text, numbers and booleans pass through as the server wrote
  // them, and fractional seconds keep exactly the digits given.
  const Case cases[] = {
      {"UTC", "'2019-03-14'::date", "2019-03-14T00:00:00Z"},
      {"Asia/Ulaanbaatar", "'2019-03-14'::date", "2019-03-14T00:00:00Z"},
      {"UTC", "'infinity'::date", "infinity"},
      {"UTC", "'0044-03-15 BC'::date", "0044-03-15 BC"},
      {"UTC", "'2019-03-14 10:20:30'::timestamp", "2019-03-14T10:20:30Z"},
      {"Asia/Ulaanbaatar", "'2019-03-14 10:20:30.25'::timestamp", "2019-03-14T10:20:30.25Z"},
      {"UTC", "'2019-03-14 10:20:30+08'::timestamptz", "2019-03-14T02:20:30Z"},
      {"Asia/Ulaanbaatar", "'2019-03-14 02:20:30+00'::timestamptz", "2019-03-14T10:20:30+08:00"},
      {"Asia/Kolkata", "'2019-03-14 04:50:30+00'::timestamptz", "2019-03-14T10:20:30+05:30"},
      {"America/Sao_Paulo", "'2019-03-14 13:20:30+00'::timestamptz", "2019-03-14T10:20:30-03:00"},
      {"UTC", "'10:20:30'::time", "0000-01-01T10:20:30Z"},
      {"UTC", "'08:00:00.25'::time", "0000-01-01T08:00:00.25Z"},
      {"UTC", "'08:00:00.123456'::time", "0000-01-01T08:00:00.123456Z"},
      {"UTC", "'24:00:00'::time", "0000-01-02T00:00:00Z"},
      {"UTC", "'10:20:30-03'::timetz", "0000-01-01T10:20:30-03:00"},
      {"UTC", "'08:00:00+05:30'::timetz", "0000-01-01T08:00:00+05:30"},
      {"UTC", "'08:00:00.5+00'::timetz", "0000-01-01T08:00:00.5Z"},
      {"UTC", "'2019-03-14'::text", "2019-03-14"},
      {"UTC", "'08:00:00'::varchar", "08:00:00"},
      {"UTC", "'infinity'::timestamp", "infinity"},
      {"UTC", "417::integer", "417"},
      {"UTC", "0.1::float8", "0.1"},
      {"UTC", "250.50::numeric(12,2)", "250.50"},
      {"UTC", "true", "true"},
      {"UTC", "'AI-92'::varchar", "AI-92"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // A pool of its own per case: one connection, so the time zone set first holds.
    pg::Pool pool(DbConnectionText(cluster.Settings("postgres", passfile)));
    ASSERT_EQ(ErrText(pool.Exec(std::string("SET TIME ZONE '") + c.zone + "'", {})), "");
    pg::ResultPtr rows;
    ASSERT_EQ(ErrText(pool.Query(std::string("SELECT ") + c.expr, rows)), "");
    std::string out;
    ASSERT_EQ(ErrText(pg::ScanText(rows.get(), 0, 0, out)), "");
    EXPECT_EQ(out, c.want);
  }
}

// With the server stopped, Connect fails at its ping but still hands back a handle. Once the
// server is started, that same handle reads all 30 rows without a new Connect.
TEST_F(ForecourtDbTest, DatabaseDownAtStartIsServedOnceItIsUp) {
  ASSERT_EQ(ErrText(cluster.Stop()), "");
  Err err;
  const std::string log = CapturedStderr([&] { err = Connect(); });
  ASSERT_TRUE(err);
  // The ping failure is logged as ERROR DB PING error, then the error text, then the run mode.
  EXPECT_NE(log.find("ERROR DB PING error " + err->text + " DEV"), std::string::npos) << log;
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->ReadPumpData().err);

  ASSERT_EQ(ErrText(cluster.Start()), "");
  const PumpReadResult r = db->ReadPumpData();
  EXPECT_EQ(ErrText(r.err), "");
  EXPECT_EQ(r.dataLst.size(), 30u);
}

TEST_F(ForecourtDbTest, ServerRestartDoesNotFailTheNextOperation) {
  ASSERT_EQ(ErrText(Connect()), "");
  // Several pooled connections, all cut by the restart.
  std::vector<std::thread> readers;
  // Four concurrent reads make the pool open several connections, which then sit idle until the
  // restart cuts them.
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { (void)db->ReadPumpData(); });
  for (auto& t : readers) t.join();
  ASSERT_EQ(ErrText(cluster.Restart()), "");

  // The first operation after the restart must succeed even though every pooled connection was
  // cut, so the broken ones cannot be what it runs on.
  const PumpReadResult r = db->ReadPumpData();
  EXPECT_EQ(ErrText(r.err), "");
  EXPECT_EQ(r.dataLst.size(), 30u);
  // Marking sale 417 after the restart also succeeds, and the payment info is read back directly
  // from the cluster.
  EXPECT_EQ(ErrText(db->SetPumpSale("417")), "");
  EXPECT_EQ(cluster.Value("SELECT pay_payment_info FROM ssf_addin_payments_data WHERE pay_sale_id = 417"), "EPOS");
}

TEST_F(ForecourtDbTest, PoolReusesConnectionsAndDropsBrokenOnes) {
  pg::Pool pool(DbConnectionText(cluster.Settings("postgres", passfile)));
  // pg_backend_pid names the server process behind a connection, so equal values mean the same
  // pooled connection was reused.
  const auto backend = [&] {
    pg::ResultPtr rows;
    EXPECT_EQ(ErrText(pool.Query("SELECT pg_backend_pid()", rows)), "");
    return rows ? std::string(PQgetvalue(rows.get(), 0, 0)) : std::string();
  };
  const std::string first = backend();
  EXPECT_EQ(backend(), first);
  // After two calls in a row only one connection exists, and it is back in the pool.
  EXPECT_EQ(pool.IdleCount(), 1u);

  // The server ends the pooled connection: the next call runs on a fresh one.
  ASSERT_EQ(ErrText(cluster.Exec("SELECT pg_terminate_backend(" + first + ")")), "");
  const std::string second = backend();
  EXPECT_NE(second, first);
  EXPECT_EQ(pool.IdleCount(), 1u);
  // Exec with a $1 parameter runs on the same pooled connection as the queries before and after
  // it.
  EXPECT_EQ(ErrText(pool.Exec("UPDATE ssf_addin_payments_data SET pay_payment_info = pay_payment_info "
                              "WHERE pay_sale_id = $1", {"417"})),
            "");
  EXPECT_EQ(backend(), second);

  // A fresh connection that fails is not retried: the server's answer is the result.
  ASSERT_EQ(ErrText(cluster.Stop()), "");
  pg::ResultPtr rows;
  const Err down = pool.Query("SELECT 1", rows);
  ASSERT_TRUE(down);
  // The error is the connection failure, which names host 127.0.0.1. The failed connection is not
  // kept, leaving no idle one.
  EXPECT_NE(down->text.find("127.0.0.1"), std::string::npos) << down->text;
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST_F(ForecourtDbTest, PasswordComesFromThePassFile) {
  // A temporary directory apart from the fixture's pass file, so the connection text must carry
  // the new path.
  TempDir other;
  // The quoted form of the connection text carries blanks and quotes in the path.
  const std::string odd = other.File("it's a dir");
  std::filesystem::create_directory(odd);
  cluster.WritePassFile(odd + "/pgpass.conf");
  EXPECT_EQ(ErrText(ConnectForecourtDb(cluster.Settings("postgres", odd + "/pgpass.conf"), "DEV", db)), "");
  // The PROD run mode uses the ssfdbuser account, whose password is also in the written pass file.
  // This handle replaces db and must read rows.
  EXPECT_EQ(ErrText(ConnectForecourtDb(cluster.Settings("ssfdbuser", odd + "/pgpass.conf"), "PROD", db)), "");
  EXPECT_EQ(ErrText(db->ReadPumpData().err), "");

  other.Write("wrong.conf", "127.0.0.1:*:*:postgres:not-the-password\n");
  // The file is set to owner read only, because libpq ignores a password file that group or others
  // can access on Unix-like systems. The wrong password then reaches the server and is refused.
  std::filesystem::permissions(other.File("wrong.conf"), std::filesystem::perms::owner_read);
  const Err err = ConnectForecourtDb(cluster.Settings("postgres", other.File("wrong.conf")), "DEV", db);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("password authentication failed"), std::string::npos) << err->text;
  // The connection text names the pass file but never contains the superuser password itself.
  EXPECT_EQ(DbConnectionText(cluster.Settings("postgres", passfile)).find(PgCluster::kSuperPassword),
            std::string::npos);
}

TEST(ForecourtDbSettings, BuildSettingsAndAccountByRunMode) {
  // DEV settings are the local host, the build's port, the fixed database name, the postgres
  // account and a pass file named pgpass.conf.
  const DbSettings dev = BuildDbSettings("DEV");
  EXPECT_EQ(dev.host, "127.0.0.1");
  EXPECT_EQ(dev.port, std::string(glDbPort));
  EXPECT_EQ(dev.dbname, "vureravoded");
  EXPECT_EQ(dev.user, "postgres");
  EXPECT_EQ(std::filesystem::path(dev.passfile).filename(), "pgpass.conf");
  EXPECT_EQ(BuildDbSettings("PROD").user, "ssfdbuser");
  // The run mode is compared exactly: PROD with a trailing blank does not count as PROD and falls
  // back to postgres.
  EXPECT_EQ(BuildDbSettings("PROD ").user, "postgres");
}

TEST(ForecourtDbSettings, OpeningFailsOnlyForABadDriverOrText) {
  std::shared_ptr<ForecourtDb> db;
  // Quoted, so still well-formed: the failure comes from the ping and the handle stays.
  DbSettings s;
  // The quote and blank in the host are quoted in the connection text, so the text still parses
  // and the failure comes only from the ping.
  s.host = "127.0.0.1' port";
  s.port = "1";
  s.dbname = "vureravoded";
  s.user = "postgres";
  s.passfile = "/nonexistent";
  EXPECT_TRUE(ConnectForecourtDb(s, "DEV", db));
  ASSERT_NE(db, nullptr);
  // CheckOpen refuses a connection text with an unterminated quote, and it refuses the driver name
  // mysql.
  EXPECT_TRUE(pg::CheckOpen("postgres", "host='unterminated"));
  EXPECT_TRUE(pg::CheckOpen("mysql", "host=127.0.0.1"));
  // A handle whose server cannot be reached fails every operation.
  EXPECT_TRUE(db->ReadPumpData().err);
  EXPECT_TRUE(db->SetPumpSale("417"));
}

class SetPumpSaleTest : public ForecourtDbTest {
 protected:
  // Returns payment type, stamp and payment info joined by '|', with '-' for a NULL stamp and NULL
  // for NULL info. It is empty when the sale has no payment row.
  std::string Row(int saleID) {
    return cluster.Value(
        "SELECT concat_ws('|', pay_payment_type, coalesce(last_modified_date, '-'), "
        "coalesce(pay_payment_info, 'NULL')) FROM ssf_addin_payments_data WHERE pay_sale_id = " +
        std::to_string(saleID));
  }
};

TEST_F(SetPumpSaleTest, MarksThePaymentRowOnce) {
  ASSERT_EQ(ErrText(Connect()), "");
  // The stamps taken before and after, in local time, bound the stored one. As fixed-width
  // 14-digit strings they compare correctly as text.
  const std::string before = SaleMarkStamp(platform::LocalTime(std::time(nullptr)));
  // A leading plus sign is accepted, as in the sale id parse test.
  ASSERT_EQ(ErrText(db->SetPumpSale("+417")), "");
  const std::string after = SaleMarkStamp(platform::LocalTime(std::time(nullptr)));
  const std::string stamp = cluster.Value("SELECT last_modified_date FROM ssf_addin_payments_data WHERE pay_sale_id = 417");
  EXPECT_EQ(stamp.size(), 14u);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(Row(417), "POS|" + stamp + "|EPOS");

  // The trade read shows it as paid at the POS.
  EXPECT_EQ(db->ReadPumpData().dataLst.at(0).PayType, "POS");

  // A second marking changes nothing and still succeeds.
  ASSERT_EQ(ErrText(cluster.Exec("UPDATE ssf_addin_payments_data SET last_modified_date = '20000101000000' "
                                 "WHERE pay_sale_id = 417")),
            "");
  // The stamp was first reset to a known value, so a repeat that rewrote it would show. The row
  // already reads POS and keeps its type, stamp and info.
  EXPECT_EQ(ErrText(db->SetPumpSale("417")), "");
  EXPECT_EQ(Row(417), "POS|20000101000000|EPOS");
}

TEST_F(SetPumpSaleTest, UnpaidNullRowIsMarkedAndASaleWithoutPaymentRowFails) {
  // 416 gets NULL payment info and 415 loses its payment row, which sets up the two cases below.
  ASSERT_EQ(ErrText(cluster.Exec("UPDATE ssf_addin_payments_data SET pay_payment_info = NULL WHERE pay_sale_id = 416;"
                                 "DELETE FROM ssf_addin_payments_data WHERE pay_sale_id = 415")),
            "");
  ASSERT_EQ(ErrText(Connect()), "");
  // A payment row whose info is still NULL has not been paid: it is marked like any other.
  EXPECT_EQ(ErrText(db->SetPumpSale("416")), "");
  EXPECT_EQ(Row(416).substr(0, 4), "POS|");
  EXPECT_EQ(Row(416).substr(Row(416).size() - 5), "|EPOS");
  // Nothing can be marked for a sale without a payment row: that is no success.
  for (const char* id : {"415", "99999"}) {
    SCOPED_TRACE(id);
    const Err err = db->SetPumpSale(id);
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("no payment row"), std::string::npos) << err->text;
    EXPECT_EQ(Row(std::stoi(id)), "");
  }
  // A row already paid at the POS keeps its old time stamp, and the repeat succeeds.
  const std::string paid = cluster.Value(
      "SELECT min(pay_sale_id) FROM ssf_addin_payments_data WHERE pay_payment_info = 'EPOS'");
  ASSERT_NE(paid, "");
  const std::string paidBefore = Row(std::stoi(paid));
  EXPECT_EQ(ErrText(db->SetPumpSale(paid)), "");
  EXPECT_EQ(Row(std::stoi(paid)), paidBefore);
}

TEST_F(SetPumpSaleTest, SaleIdThatIsNoInt32IsRefusedBeforeTheDatabase) {
  ASSERT_EQ(ErrText(Connect()), "");
  // A snapshot of every payment row, compared after the loop to show that no refused id changed
  // anything.
  const std::string before = cluster.Value("SELECT string_agg(concat_ws('|', pay_sale_id, pay_payment_type, "
                                           "last_modified_date, pay_payment_info), ';' ORDER BY pay_sale_id) "
                                           "FROM ssf_addin_payments_data");
  // Proves nothing is sent: against a server that cannot be reached the parse error still
  // comes first.
  ForecourtDb unreachable("host=127.0.0.1 port=1 dbname=vureravoded user=postgres connect_timeout=1");
  // Refused inputs are empty text, trailing letters, values just outside the 32-bit range, a lone
  // sign, blanks around the digits, a decimal and hex.
  for (const char* id : {"", "12a", "2147483648", "-2147483649", "+", " 417", "417 ", "4.17", "0x1A1"}) {
    SCOPED_TRACE(std::string("[") + id + "]");
    const Err err = db->SetPumpSale(id);
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("parsing"), std::string::npos) << err->text;
    // The unreachable handle gives the very same error text, so the parse runs before any
    // connection is tried.
    EXPECT_EQ(ErrText(unreachable.SetPumpSale(id)), err->text);
  }
  EXPECT_EQ(cluster.Value("SELECT string_agg(concat_ws('|', pay_sale_id, pay_payment_type, "
                          "last_modified_date, pay_payment_info), ';' ORDER BY pay_sale_id) "
                          "FROM ssf_addin_payments_data"),
            before);
}

TEST(SaleIdParse, SignsAndThe32BitRange) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t want;
  };
  // Both 32-bit bounds are accepted. One past INT32_MAX, a twenty-digit number, empty text, a lone
  // minus and trailing letters fail.
  const Case cases[] = {{"417", true, 417},          {"+42", true, 42},          {"-7", true, -7},
                        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
                        {"2147483648", false, 0},    {"99999999999999999999", false, 0},
                        {"", false, 0},              {"-", false, 0},            {"12a", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int32_t id = 0;
    const Err err = ParseSaleID(c.text, id);
    // ok means no error was returned. id is compared only on success; its value after a failure is
    // not checked.
    EXPECT_EQ(!err, c.ok);
    if (c.ok) {
      EXPECT_EQ(id, c.want);
    }
  }
}

TEST(SaleMarkStamp, FourteenZeroPaddedDigits) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 2 is March and prints as 03. Every field after
  // the year is zero padded to two digits.
  t.tm_year = 2019 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  EXPECT_EQ(SaleMarkStamp(t), "20190305090703");
  t = std::tm{};
  // A second case at the top of every field range: December 31 at 23:59:59.
  t.tm_year = 2020 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(SaleMarkStamp(t), "20201231235959");
}

TEST_F(SetPumpSaleTest, TwentyConcurrentMarkingsOfOneSaleChangeItOnce) {
  // Counts the updates that really change the payment row.
  ASSERT_EQ(ErrText(cluster.LogMarkings()), "");
  ASSERT_EQ(ErrText(Connect()), "");
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  // Twenty threads mark the same sale through one handle at once. Each call must succeed; any
  // error is counted in failures.
  for (int i = 0; i < 20; ++i)
    tasks.emplace_back([&] {
      if (db->SetPumpSale("417")) ++failures;
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cluster.Value("SELECT count(*) FROM marking_log"), "1");
  EXPECT_EQ(cluster.Value("SELECT pay_payment_info FROM ssf_addin_payments_data WHERE pay_sale_id = 417"), "EPOS");
}

}  // namespace
