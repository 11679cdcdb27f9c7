// Test support: a fixture with a throwaway cluster seeded with the forecourt and the
// password file of its two accounts in a temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "build_settings.h"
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

  // On the port the build connects to, so that a bridge built for the tests finds it.
  PgCluster cluster{std::stoi(std::string(glDbPort))};
  TempDir dir;
  std::string passfile;
};
