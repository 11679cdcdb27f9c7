// Windows service manager facility: the service control manager for the control actions,
// the service main and control handler under the service manager, Ctrl+C when run from
// a console, and the console or event-log logger.
#include <windows.h>
#include <tlhelp32.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/win/win_error.h"

namespace platform {

namespace {

// Message file with a "%1" message for every event ID from 1 to 1000, shipped with Windows;
// it lets the event viewer show our texts without a message resource of our own.
const char* const kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
// Each event source is a subkey of this Application log key, and EventLogKey appends the source
// name, so InstallEventSource and RemoveEventSource always act on the same key.
const char* const kEventLogKeyPrefix = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr WORD kErrorEventId = 3;
constexpr WORD kInfoEventId = 1;
// How long StopService keeps polling for SERVICE_STOPPED after the stop request was accepted
// before it returns a timeout error.
constexpr auto kStopTimeout = std::chrono::seconds(30);

// Owns a service control manager or service handle.
class ScHandle {
 public:
  // Takes ownership of h; a null handle means empty, which the destructor and reset both skip.
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  // Copying is deleted so that each handle is closed exactly once.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  // Closes any handle already held before adopting h, so an ScHandle reused as an out parameter of
  // OpenManager or OpenOwnService does not leak its earlier handle.
  void reset(SC_HANDLE h) {
    if (h_) CloseServiceHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Owns a registry key.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (h_) RegCloseKey(h_);
  }
  // Gives RegCreateKeyExA the slot to fill; the key stored there is closed by the destructor.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Writes to the event log through a source handle from RegisterEventSourceA, which it owns and
// deregisters when destroyed.
class EventLogLogger : public ServiceLogger {
 public:
  explicit EventLogLogger(HANDLE source) : source_(source) {}
  ~EventLogLogger() override { DeregisterEventSource(source_); }
  Err Error(const std::string& text) override { return Report(EVENTLOG_ERROR_TYPE, kErrorEventId, text); }
  Err Info(const std::string& text) override { return Report(EVENTLOG_INFORMATION_TYPE, kInfoEventId, text); }

 private:
  // Passes the text as the single insertion string, which the message file shows as its "%1";
  // category is 0 and no raw data is attached.
  Err Report(WORD type, WORD id, const std::string& text) {
    const char* strings[] = {text.c_str()};
    if (ReportEventA(source_, type, 0, id, nullptr, 1, 0, strings, nullptr)) return std::nullopt;
    return MakeErr(LastErrorText("report event"));
  }
  HANDLE source_;
};

std::string EventLogKey(const std::string& source) { return kEventLogKeyPrefix + source; }

// Registers `source` in the Application log for error, warning and information entries.
Err InstallEventSource(const std::string& source) {
  RegKey key;
  // Records whether RegCreateKeyExA made a new key or opened an existing one, so that only a key
  // made here is deleted again on failure.
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, EventLogKey(source).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, key.out(), &disposition);
  if (rc != ERROR_SUCCESS) return MakeErr("create event source key: " + WinErrorText(rc));
  // The entry types this source may write; Error and Info use two of them.
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size counts the terminating NUL; %SystemRoot% stays unexpanded in the value because the
  // type is REG_EXPAND_SZ.
  rc = RegSetValueExA(key.get(), "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kEventMessageFile),
                      static_cast<DWORD>(std::strlen(kEventMessageFile) + 1));
  // The second value is written only if the first succeeded, so rc holds the first failure for the
  // error text.
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExA(key.get(), "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  if (rc != ERROR_SUCCESS) {
    const std::string reason = "set event source values: " + WinErrorText(rc);
    // An existing registration that was only opened is left in place; the result of this delete is
    // ignored and the reported reason stays the value-setting error.
    if (disposition == REG_CREATED_NEW_KEY) RegDeleteKeyA(HKEY_LOCAL_MACHINE, EventLogKey(source).c_str());
    return MakeErr(reason);
  }
  return std::nullopt;
}

Err RemoveEventSource(const std::string& source) {
  const LSTATUS rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, EventLogKey(source).c_str());
  // A missing key counts as success, so uninstalling works even when the event source was never
  // registered.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return MakeErr("remove event source: " + WinErrorText(rc));
  return std::nullopt;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The executable file name of the parent of this process, lower case; empty if unknown.
std::string ParentProcessName() {
  // One snapshot is scanned twice: first for this process's parent ID, then for the parent's own
  // entry.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return "";
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::string parentName;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32First(snap, &entry); ok; ok = Process32Next(snap, &entry))
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  // Process32First needs dwSize set before it is called.
  entry.dwSize = sizeof entry;
  // Skipped when parent stayed 0; if the parent ID is not in the snapshot, parentName also stays
  // empty.
  for (BOOL ok = Process32First(snap, &entry); ok && parent != 0; ok = Process32Next(snap, &entry))
    if (entry.th32ProcessID == parent) parentName = Lower(entry.szExeFile);
  CloseHandle(snap);
  // Keeps only the part after the last separator in case the name carries a path.
  const auto sep = parentName.find_last_of("\\/");
  return sep == std::string::npos ? parentName : parentName.substr(sep + 1);
}

// --- running under the service manager -------------------------------------

// What the service main and its control handler share with Run.
struct ServiceRun {
  // Held by reference, so the hooks must outlive the run.
  ServiceHooks& hooks;
  std::string name;
  // Set by the control handler, waited on by ServiceMain.
  HANDLE stopEvent = nullptr;
  // Filled in by ServiceMain on registration; SetState reports through it.
  SERVICE_STATUS_HANDLE status = nullptr;
  // Error from handler registration or hooks.Start, returned by RunUnderServiceManager when the
  // dispatcher itself succeeded.
  Err result;
};

// The service main receives no context of its own: the dispatcher runs one service at a
// time, and this is set for the duration of that dispatch only.
ServiceRun* activeRun = nullptr;

// Stop and shutdown are accepted only while running, and a 10-second wait hint is given only for
// pending states; with ERROR_SERVICE_SPECIFIC_ERROR the service-specific code becomes 1, otherwise
// 0.
void SetState(ServiceRun& run, DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = exitCode;
  s.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
  s.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 10000 : 0;
  SetServiceStatus(run.status, &s);
}

// The context is the ServiceRun registered in ServiceMain, so this handler does not use activeRun.
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* run = static_cast<ServiceRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Reports stop pending at once, then wakes ServiceMain to call hooks.Stop; the event is
      // manual-reset, so a second stop control just leaves it signalled.
      SetState(*run, SERVICE_STOP_PENDING);
      SetEvent(run->stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    // Other controls are not listed in dwControlsAccepted and are refused.
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The arguments are ignored; all context comes from activeRun, set by RunUnderServiceManager
// before the dispatcher starts.
void WINAPI ServiceMain(DWORD, LPSTR*) {
  ServiceRun& run = *activeRun;
  // Registration must come before any status report, since SetState needs run.status.
  run.status = RegisterServiceCtrlHandlerExA(run.name.c_str(), ServiceControlHandler, &run);
  if (!run.status) {
    run.result = MakeErr(LastErrorText("register service control handler"));
    // No status can be reported without a status handle, so only the error is kept.
    return;
  }
  SetState(run, SERVICE_START_PENDING);
  if (Err err = run.hooks.Start()) {
    run.result = err;
    // A failed Start is reported as stopped with a service-specific error; Stop is not called.
    SetState(run, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  SetState(run, SERVICE_RUNNING);
  // Blocks until the control handler signals stop or shutdown.
  WaitForSingleObject(run.stopEvent, INFINITE);
  SetState(run, SERVICE_STOP_PENDING);
  run.hooks.Stop();
  // SERVICE_STOPPED is reported only after Stop returns, so the manager does not see the service
  // stopped while Stop still runs.
  SetState(run, SERVICE_STOPPED);
}

Err RunUnderServiceManager(ServiceHooks& hooks, const std::string& name) {
  ServiceRun run{hooks, name, nullptr, nullptr, std::nullopt};
  // Manual-reset and initially unsignalled, so once set it stays set for the wait in ServiceMain.
  run.stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!run.stopEvent) return MakeErr(LastErrorText("create stop event"));
  // The dispatcher blocks until the service has stopped, so this stack object outlives every use
  // through activeRun.
  activeRun = &run;
  // One service, with the null entry the table needs as its end; data() gives the non-const char*
  // the entry takes.
  SERVICE_TABLE_ENTRYA table[] = {{run.name.data(), ServiceMain}, {nullptr, nullptr}};
  Err err;
  if (!StartServiceCtrlDispatcherA(table)) err = MakeErr(LastErrorText("service control dispatcher"));
  activeRun = nullptr;
  CloseHandle(run.stopEvent);
  // A dispatcher failure takes precedence over the error ServiceMain recorded.
  return err ? err : run.result;
}

// --- running from a console ------------------------------------------------

// Signalled by Ctrl+C, Ctrl+Break, closing the console, log-off or shutdown.
HANDLE ConsoleStopEvent() {
  // Created once, manual-reset; null if creation failed, which RunFromConsole checks before
  // installing the handler.
  static const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Only signals the event; Stop runs on RunFromConsole's thread after its wait ends.
BOOL WINAPI ConsoleControlHandler(DWORD) {
  SetEvent(ConsoleStopEvent());
  return TRUE;  // handled: the process ends when Run returns, not here
}

Err RunFromConsole(ServiceHooks& hooks) {
  if (!ConsoleStopEvent()) return MakeErr(LastErrorText("create stop event"));
  if (!SetConsoleCtrlHandler(ConsoleControlHandler, TRUE)) return MakeErr(LastErrorText("set console handler"));
  // On a failed Start the console handler stays installed and Stop is not called.
  if (Err err = hooks.Start()) return err;
  WaitForSingleObject(ConsoleStopEvent(), INFINITE);
  hooks.Stop();
  return std::nullopt;
}

// --- the facility ------------------------------------------------------------

class WindowsServiceManager : public ServiceManager {
 public:
  WindowsServiceManager(ServiceHooks& hooks, ServiceConfig config) : hooks_(hooks), config_(std::move(config)) {}

  // err is cleared first so callers can test it after success; a service run logs to the event
  // source named after the service, the one Install registers.
  std::shared_ptr<ServiceLogger> Logger(Err& err) override {
    err.reset();
    if (Interactive()) return NewConsoleLogger();
    HANDLE source = RegisterEventSourceA(nullptr, config_.name.c_str());
    if (!source) {
      err = MakeErr(LastErrorText("open event log source " + config_.name));
      return nullptr;
    }
    return std::make_shared<EventLogLogger>(source);
  }

  Err Run() override {
    if (Interactive()) return RunFromConsole(hooks_);
    return RunUnderServiceManager(hooks_, config_.name);
  }

  // Failures of known actions are wrapped, e.g. "Failed to stop <display name>: open service
  // <name>: …"; an unknown action returns its own text unwrapped.
  Err Control(const std::string& action) override {
    Err err;
    if (action == "install")
      err = Install();
    else if (action == "uninstall")
      err = Uninstall();
    else if (action == "start")
      err = StartOwnService();
    else if (action == "stop")
      err = StopService(false);
    else if (action == "restart")
      err = Restart();
    else
      return MakeErr(fmt::format("Unknown action {}", action));
    if (err) return MakeErr(fmt::format("Failed to {} {}: {}", action, config_.displayName, err->text));
    return std::nullopt;
  }

 private:
  // out changes only on success, so on failure it keeps any earlier handle.
  static Err OpenManager(DWORD access, ScHandle& out) {
    SC_HANDLE h = OpenSCManagerA(nullptr, nullptr, access);
    if (!h) return MakeErr(LastErrorText("open service control manager"));
    out.reset(h);
    return std::nullopt;
  }

  Err OpenOwnService(const ScHandle& manager, DWORD access, ScHandle& out) const {
    SC_HANDLE h = OpenServiceA(manager.get(), config_.name.c_str(), access);
    if (!h) return MakeErr(LastErrorText("open service " + config_.name));
    out.reset(h);
    return std::nullopt;
  }

  Err Install() {
    const std::string exe = OwnExecutablePath();
    // The error text takes GetLastError as it stands after OwnExecutablePath.
    if (exe.empty()) return MakeErr(LastErrorText("own executable path"));
    ScHandle manager;
    if (Err err = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, manager)) return err;
    // Query access is enough to test existence; the probe handle closes at the end of this if
    // statement.
    if (ScHandle existing(OpenServiceA(manager.get(), config_.name.c_str(), SERVICE_QUERY_STATUS)); existing)
      return MakeErr(fmt::format("service {} already exists", config_.name));
    // The executable alone, quoted: the service runs with no arguments.
    const std::string binaryPath = "\"" + exe + "\"";
    ScHandle service(CreateServiceA(manager.get(), config_.name.c_str(), config_.displayName.c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr,
                                    nullptr));
    if (!service) return MakeErr(LastErrorText("create service"));
    Err err;
    // SERVICE_DESCRIPTIONA takes a non-const char*, hence data() on the config string.
    SERVICE_DESCRIPTIONA description{config_.description.data()};
    if (!ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, &description))
      err = MakeErr(LastErrorText("set description"));
    if (!err) err = InstallEventSource(config_.name);
    // Any failure after CreateServiceA marks the new service for deletion; its handle closes when
    // Install returns.
    if (err) DeleteService(service.get());  // take the registration back
    return err;
  }

  Err Uninstall() {
    ScHandle manager, service;
    if (Err err = OpenManager(SC_MANAGER_CONNECT, manager)) return err;
    if (Err err = OpenOwnService(manager, DELETE, service)) return err;
    // The service is deleted before the event source, so a failed source removal still leaves the
    // service removed.
    if (!DeleteService(service.get())) return MakeErr(LastErrorText("delete service"));
    return RemoveEventSource(config_.name);
  }

  Err StartOwnService() {
    ScHandle manager, service;
    if (Err err = OpenManager(SC_MANAGER_CONNECT, manager)) return err;
    if (Err err = OpenOwnService(manager, SERVICE_START, service)) return err;
    // Returns once the start request is accepted, without waiting for SERVICE_RUNNING.
    if (!StartServiceA(service.get(), 0, nullptr)) return MakeErr(LastErrorText("start service"));
    return std::nullopt;
  }

  // Sends the stop request and waits until the service has stopped. A service that is
  // not running counts as stopped when `notRunningIsStopped` (the restart case).
  Err StopService(bool notRunningIsStopped) {
    ScHandle manager, service;
    if (Err err = OpenManager(SC_MANAGER_CONNECT, manager)) return err;
    if (Err err = OpenOwnService(manager, SERVICE_STOP | SERVICE_QUERY_STATUS, service)) return err;
    SERVICE_STATUS status{};
    // ControlService fills status with the current state, so a service that stops at once skips
    // the polling loop.
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      const DWORD code = GetLastError();
      // Only the restart path treats a service that is not running as already stopped.
      if (code == ERROR_SERVICE_NOT_ACTIVE && notRunningIsStopped) return std::nullopt;
      return MakeErr("send stop request: " + WinErrorText(code));
    }
    // Polls every 300 ms; the deadline is checked before each sleep, so with 30 s it gives up
    // after about 100 queries.
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (status.dwCurrentState != SERVICE_STOPPED) {
      if (std::chrono::steady_clock::now() > deadline) return MakeErr("timeout waiting for the service to stop");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!QueryServiceStatus(service.get(), &status)) return MakeErr(LastErrorText("query service status"));
    }
    return std::nullopt;
  }

  Err Restart() {
    // StopService(true) tolerates a stopped service, so restart also starts one that was not
    // running.
    if (Err err = StopService(true)) return err;
    return StartOwnService();
  }

  ServiceHooks& hooks_;
  // A copy, taken in NewServiceManager, so the caller's config need not stay alive.
  ServiceConfig config_;
};

}  // namespace

bool Interactive() {
  // The service control manager (services.exe) starts every service process itself.
  static const bool interactive = ParentProcessName() != "services.exe";
  return interactive;
}

std::unique_ptr<ServiceManager> NewServiceManager(ServiceHooks& hooks, const ServiceConfig& config, Err& err) {
  err.reset();
  // Only an empty name is refused; the name keys the service, the event source and the dispatcher
  // table.
  if (config.name.empty()) {
    err = MakeErr("config name is empty");
    return nullptr;
  }
  return std::make_unique<WindowsServiceManager>(hooks, config);
}

}  // namespace platform
