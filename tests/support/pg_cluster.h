// Test support: a throwaway PostgreSQL 15 cluster in a temp folder on a loopback port.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include "error.h"
#include "forecourt/forecourt_db.h"

// Made by initdb in a fresh temp folder; stopped and removed when the object goes away
// (also when a test fails). If the test process dies, a watchdog process stops the server
// and removes the folder. When the process runs as root, the PostgreSQL tools run as the
// 'postgres' system user.
class PgCluster {
 public:
  // Login passwords of the superuser 'postgres' and of the production account 'ssfdbuser'.
  static constexpr const char* kSuperPassword = "su'per:se\\cret";
  static constexpr const char* kProdPassword = "forecourt pay";

  explicit PgCluster(int port);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Empty when initdb worked.
  const std::string& InitError() const { return initError_; }
  int Port() const { return port_; }
  const std::string& Folder() const { return folder_; }

  Err Start();
  Err Stop();
  // pg_ctl restart (fast shutdown): every open connection is cut.
  Err Restart();

  // Creates the role ssfdbuser and the database vureravoded and loads the fixture file.
  Err Seed(const std::string& fixturePath);
  // Counts real updates of payment rows: every one adds a row to the table marking_log.
  Err LogMarkings() const;
  // Runs SQL as the superuser on vureravoded (or `dbname`).
  Err Exec(const std::string& sql, const std::string& dbname = "vureravoded") const;
  // The first column of the first row ("" for none, "NULL" for NULL).
  std::string Value(const std::string& sql) const;

  // Writes a pgpass file for both accounts into `path`.
  void WritePassFile(const std::string& path) const;
  // Settings that reach this cluster with the given account and password file.
  DbSettings Settings(const std::string& user, const std::string& passfile) const;

 private:
  Err PgCtl(const std::vector<std::string>& args) const;
  std::string SuperConnText(const std::string& dbname) const;

  int port_;
  std::string folder_;
  std::string initError_;
  pid_t watchdog_ = -1;
};

// The fixture of the three forecourt tables, from the source tree.
std::string ForecourtFixturePath();
// The forecourt tables (forecourt-schema.sql) followed by the fixture's sales.
std::string ForecourtFixtureSql();
