// Test support: the real bridge executable listening on a free port, and one ECR exchange
// with a bridge over TCP as a till makes it.
#pragma once
#include <memory>
#include <string>

#include "protocol/bytes.h"
#include "test_process.h"

// A bridge started with "-bind HOST -port <free port>"; the constructor waits until it
// logs "Bridge Server Listening". Killed on destruction if still running.
class BridgeProcess {
 public:
  explicit BridgeProcess(const std::string& host = "127.0.0.1", const std::string& exe = ROVOVU_EXE);
  // Whether the bridge said it listens (check with ASSERT_TRUE before using it).
  bool Listening() const { return listening_; }
  int Port() const { return port_; }
  ChildProcess& Process() const { return *process_; }

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
  bool listening_;
};

class PgCluster;

// A copy of `exe` in a temporary folder with the cluster's password file beside it, where
// the bridge reads it, started as a BridgeProcess on 127.0.0.1.
class BridgeWithDatabase {
 public:
  explicit BridgeWithDatabase(const PgCluster& db, const std::string& exe = ROVOVU_EXE);
  bool Ready() const { return bridge_->Listening(); }
  int Port() const { return bridge_->Port(); }
  std::string Log() const { return bridge_->Process().Stderr(); }

 private:
  TempDir dir_;
  std::unique_ptr<BridgeProcess> bridge_;
};

// Connects to 127.0.0.1:port (retrying for up to 10 s while the bridge comes up), writes
// `request` and reads until the bridge closes the connection; the bytes read. A
// connection that cannot be made, or that the bridge leaves open for 30 s, fails the test.
Bytes ExchangeWithBridge(int port, const Bytes& request);
