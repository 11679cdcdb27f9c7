// Start-up: banner, options, configuration, keys, version, database, service manager,
// then the service run or one service-control command. Start-up alone owns the process-wide
// objects and wires them together: the database and the keys into the request handler,
// the request handler into the listener.
#include "service/startup.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "build_settings.h"
#include "forecourt/forecourt_db.h"
#include "log_utils.h"
#include "metrics/metered_store.h"
#include "metrics/metrics.h"
#include "service/metrics_server.h"
#include "platform/platform.h"
#include "platform/socket_wait.h"
#include "protocol/level2.h"
#include "service/command_line.h"
#include "service/config.h"
#include "service/db_workers.h"
#include "service/listener.h"
#include "service/request_handler.h"
#include "service/version_record.h"
#include "update/selfupdate.h"

namespace {

// The objects of this process, alive until it ends: connection tasks still running when
// the service manager's run returns may use them up to the process's end.
std::shared_ptr<ForecourtDb> glForecourtDb;  // empty when the connection text did not parse
std::shared_ptr<KSTService> glServicePrg;    // the listener
std::unique_ptr<platform::ServiceManager> glKstService;
// The threads that run the database calls of the connection tasks where they block, and
// close idle database connections (run path only).
std::unique_ptr<DbWorkers> glDbWorkers;
// The operator metrics, the store that reports to them and their endpoint: run path only,
// and only when the configuration names the endpoint's address.
const std::chrono::system_clock::time_point glProcessStart = std::chrono::system_clock::now();
std::unique_ptr<Metrics> glMetrics;
std::unique_ptr<MeteredStore> glMeteredStore;
std::unique_ptr<MetricsServer> glMetricsServer;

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

// Where an event loop can await the database's sockets, every loop thread runs an event
// loop of its own and awaits its database calls there: a request is served by one thread
// from accept to close, and one worker only closes the connections that have stood idle
// too long. Elsewhere the calls block: one database place per connection the pool may open,
// so a call never waits for a connection, and all threads serve one loop; all of them but
// one may run a call themselves when a place is free, so that a request costs no hand-over
// to a worker and back while one loop thread is always left for the other connections.
bool DbCallsAwaitedOnLoops() { return platform::EventLoopWaitsOnSockets(); }

RequestHandler WireRequestHandler(const std::shared_ptr<ForecourtDb>& db, Metrics* metrics) {
  auto closeIdle = [db] { if (db) db->CloseExpiredIdle(); };
  RequestDeps deps;
  if (DbCallsAwaitedOnLoops()) {
    glDbWorkers = std::make_unique<DbWorkers>(1, 0, closeIdle, std::chrono::seconds(1));
  } else {
    glDbWorkers = std::make_unique<DbWorkers>(static_cast<std::size_t>(glDbMaxConnections), kMaxQueuedDbJobs,
                                              closeIdle, std::chrono::seconds(1),
                                              KSTService::LoopThreadCount() - 1);
    deps.workers = glDbWorkers.get();
  }
  deps.store = db.get();
  deps.dbWait = std::chrono::milliseconds(glDbWaitMs);
  deps.runMode = glRunMode;
  deps.keys = &glTerminalKeys;
  if (metrics) {
    glMeteredStore = std::make_unique<MeteredStore>(db.get(), metrics);
    deps.store = glMeteredStore.get();
    deps.metrics = metrics;
  }
  return [deps](Conn& conn) { return ProcessConnection(conn, deps); };
}

// The metrics of this run when the configuration names an endpoint for them, else none.
Metrics* NewMetrics(bool dbAnswered) {
  if (glSysConfig.MetricsListen.empty()) return nullptr;
  glMetrics = std::make_unique<Metrics>(
      BuildInfo{std::string(glVersion), std::string(glBuildDate), std::string(glRunMode)}, glProcessStart);
  glMetrics->RecordDbOutcome(dbAnswered);
  std::shared_ptr<ForecourtDb> db = glForecourtDb;
  glMetrics->SetPoolStatsSource([db] { return db ? db->Stats() : pg::PoolStats{}; });
  return glMetrics.get();
}

// Starts the metrics endpoint. An address that cannot be bound is logged and the bridge
// runs on without it.
void StartMetricsEndpoint(Metrics& metrics, std::shared_ptr<KSTService> service) {
  std::shared_ptr<ForecourtDb> db = glForecourtDb;
  HealthSources health{[service] { return service->Listening(); },
                       [db]() -> Err { return db ? db->Ping() : MakeErr("sql: database is closed"); }};
  glMetricsServer = std::make_unique<MetricsServer>(metrics, std::move(health));
  if (Err err = glMetricsServer->Start(glSysConfig.MetricsListen)) {
    LOGError("Metrics Listener %s", err->text);
    glMetricsServer.reset();
    return;
  }
  LOGInfo("Metrics Listening %s", glSysConfig.MetricsListen);
}

// The listen address "BindIP:BindPort" of the settled configuration.
std::string ListenAddress() { return Sprintf("%s:%s", glSysConfig.BindIP, glSysConfig.BindPort); }

int RunOrControl(const std::string& command) {
  const bool serve = command.empty();
  const Err dbErr = ConnectPsqlDB(glForecourtDb);
  Metrics* metrics = serve ? NewMetrics(!dbErr) : nullptr;
  // A service-control command never starts the listener: it needs no request handler.
  glServicePrg = std::make_shared<KSTService>(
      ListenAddress(), serve ? WireRequestHandler(glForecourtDb, metrics) : RequestHandler{},
      DbCallsAwaitedOnLoops() ? LoopSharing::LoopPerThread : LoopSharing::OneSharedLoop);

  Err err;
  glKstService = platform::NewServiceManager(*glServicePrg, kServiceConfig, err);
  if (err) StdLogFatal(err->text);

  Err logErr;
  auto logger = glKstService->Logger(logErr);
  if (logErr)
    LOGError("Service Start Problem %s", logErr->text);
  else
    glLog = logger;

  if (serve) {
    platform::RaiseOpenFileLimit();
    if (metrics) {
      StartMetricsEndpoint(*metrics, glServicePrg);
      StartUpdateTask([metrics](UpdateCheckOutcome how) {
        metrics->RecordUpdateCheck(how, std::chrono::system_clock::now());
      });
    } else {
      StartUpdateTask(nullptr);
    }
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
  platform::PrepareProcess();  // before the first write and before any other task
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
