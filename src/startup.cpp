// Start-up: banner, options, configuration, keys, version, database, service manager,
// then the service run or one service-control command.
#include "startup.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "build_settings.h"
#include "command_line.h"
#include "config.h"
#include "db_workers.h"
#include "hooks.h"
#include "kst_service.h"
#include "log_utils.h"
#include "platform/platform.h"
#include "request_handler.h"
#include "version_record.h"

// The service object and the service-manager object of this process.
std::shared_ptr<KSTService> glServicePrg;
std::unique_ptr<platform::ServiceManager> glKstService;

namespace {

// The threads that run the database calls of the connection tasks (run path only).
std::unique_ptr<DbWorkers> glDbWorkers;

const platform::ServiceConfig kServiceConfig{"RovOvuService", "Kestrani Oil Bridge Connection",
                                             "Kestrani Oil bridge service"};

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Settles glSysConfig; false when the process is to end (status 0).
bool SettleConfiguration(const CommandLine& cl) {
  glSysConfig = DefaultConfig();
  if (!cl.config.empty()) {
    std::string text;
    if (Err err = ReadWholeFile(cl.config, text)) {
      WriteStdout(err->text + "\n");
      return false;
    }
    if (Err err = DecodeConfig(text, glSysConfig)) {
      LOGError("PANIC Configration file Parser: %s\n", err->text);
      return false;
    }
  }
  if (!cl.bind.empty()) {
    LOGInfo("Override Listen Ip %s", cl.bind);
    glSysConfig.BindIP = cl.bind;
  }
  if (!cl.port.empty()) {
    LOGInfo("Override Listen Port %s", cl.port);
    glSysConfig.BindPort = cl.port;
  }
  return true;
}

int PrintVersion() {
  std::string json;
  if (Err err = EncodeVersionRecord(OwnVersionRecord(), json)) {
    LOGDebug("Json Builder Fail %s", err->text);
    return 0;
  }
  WriteStdout(json + "\n");
  return 0;
}

// Requests queued for a database worker beyond this are answered at once as failed.
constexpr std::size_t kMaxQueuedDbJobs = 4096;

// One database worker per connection the pool may open, so a worker never waits for a
// connection; they also close the connections that have stood idle too long.
void WireRequestHandler(KSTService& service) {
  std::shared_ptr<ForecourtDb> db = service.db;
  const std::size_t workers = static_cast<std::size_t>(glDbMaxConnections);
  glDbWorkers = std::make_unique<DbWorkers>(
      workers, kMaxQueuedDbJobs, [db] { if (db) db->CloseExpiredIdle(); }, std::chrono::seconds(1));
  RequestDeps deps;
  deps.store = &service;
  deps.workers = glDbWorkers.get();
  deps.dbWait = std::chrono::milliseconds(glDbWaitMs);
  deps.runMode = glRunMode;
  service.handler = [deps](Conn& conn) { return ProcessConnection(conn, deps); };
}

int RunOrControl(const std::string& command) {
  glServicePrg = std::make_shared<KSTService>();
  (void)glServicePrg->ConnectPsqlDB();

  Err err;
  glKstService = platform::NewServiceManager(*glServicePrg, kServiceConfig, err);
  if (err) StdLogFatal(err->text);

  Err logErr;
  auto logger = glKstService->Logger(logErr);
  if (logErr)
    LOGError("Service Start Problem %s", logErr->text);
  else
    glLog = logger;

  if (command.empty()) {
    platform::RaiseOpenFileLimit();
    WireRequestHandler(*glServicePrg);
    StartUpdateTask();
    if (Err runErr = glKstService->Run()) LOGError("Service Start Problem %s", runErr->text);
    return 0;
  }
  if (Err ctlErr = glKstService->Control(command))
    LOGDebug("Operation %s Fail, %s", command, ctlErr->text);
  else
    LOGDebug("Operation %s OK", command);
  return 0;
}

}  // namespace

int RunMain(int argc, char** argv) {
  LOGInfo("Kestrani Oil Socket Bridge %s (%s)", glVersion, glBuildDate);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl;
  std::string message;
  if (ParseCommandLine(args, cl, message) == ParseOutcome::Error) {
    std::string program = argc > 0 ? argv[0] : "RovOvuConn";
    std::fputs((message + UsageText(program)).c_str(), stderr);
    return 2;
  }
  if (!SettleConfiguration(cl)) return 0;

  PrepareKeys();
  if (cl.command == "version") return PrintVersion();
  return RunOrControl(cl.command);
}
