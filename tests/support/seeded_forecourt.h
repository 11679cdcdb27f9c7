// Test support: a fixture with a throwaway cluster seeded with the forecourt and the
// password file of its two accounts in a temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "build_settings.h"
#include "forecourt/forecourt_db.h"
#include "forecourt/pg_pool.h"
#include "pg_cluster.h"
#include "test_process.h"

class SeededForecourtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cluster.InitError(), "");
    ASSERT_EQ(ErrText(cluster.Start()), "");
    ASSERT_EQ(ErrText(cluster.Seed(ForecourtFixturePath())), "");
    passfile = dir.File("pgpass.conf");
    cluster.WritePassFile(passfile);
  }

  // Another session holding the sales table locked until it goes away.
  pg::ConnPtr LockSalesTable() const {
    const std::string text = DbConnectionText(cluster.Settings("postgres", passfile)) + " application_name=lock-holder";
    pg::ConnPtr holder(PQconnectdb(text.c_str()));
    EXPECT_EQ(PQstatus(holder.get()), CONNECTION_OK);
    pg::ResultPtr r(PQexec(holder.get(), "BEGIN; LOCK TABLE ssf_pump_sales IN ACCESS EXCLUSIVE MODE"));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
    return holder;
  }

  // On the port the build connects to, so that a bridge built for the tests finds it.
  PgCluster cluster{std::stoi(std::string(glDbPort))};
  TempDir dir;
  std::string passfile;
};
