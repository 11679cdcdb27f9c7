// POSIX service manager facility: systemd units for the control actions, syslog under
// the service manager, the console otherwise, and SIGINT/SIGTERM as the stop request.
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/posix/systemd_unit.h"

namespace platform {

namespace {

// The directory where Install writes the unit file, and where Perform and Uninstall look for it to
// tell whether the service is installed.
const char* const kUnitDir = "/etc/systemd/system";

// Sends each line to syslog under the service name, with the process id, in the daemon facility;
// syslog reports no result, so Error and Info never return an error.
class SyslogLogger : public ServiceLogger {
 public:
  explicit SyslogLogger(const std::string& name) : ident_(name) {
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  Err Error(const std::string& text) override {
    syslog(LOG_ERR, "%s", text.c_str());
    return std::nullopt;
  }
  Err Info(const std::string& text) override {
    syslog(LOG_INFO, "%s", text.c_str());
    return std::nullopt;
  }

 private:
  std::string ident_;  // openlog keeps the pointer
};

// Quotes a path for an ExecStart= line.
std::string UnitQuote(const std::string& s) {
  // Backslash and double quote get a backslash in front, and percent is doubled so systemd does
  // not read it as a specifier: /opt/a%b"c becomes "/opt/a%%b\"c".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Perform checks this first, so no control action runs systemctl on a machine without systemd.
bool SystemdRunning() { return std::filesystem::exists("/run/systemd/system"); }

// An unreadable cgroup file gives empty text, which matches no unit, so the answer is then false.
bool InsideUnit(const std::string& unit) {
  std::ifstream in("/proc/self/cgroup");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return CgroupBelongsToUnit(text, unit);
}

// A non-zero exit status becomes an error naming the verb, skipping a leading --no-block:
// {"--no-block", "restart", "x.service"} with status 1 reads "systemctl restart exited with status
// 1".
Err Systemctl(const std::vector<std::string>& args) {
  int status = 0;
  if (Err err = RunAndWait("systemctl", args, &status)) return err;
  if (status != 0) {
    const std::string& verb = args.front() == "--no-block" ? args.at(1) : args.front();
    return MakeErr(fmt::format("systemctl {} exited with status {}", verb, status));
  }
  return std::nullopt;
}

class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(ServiceHooks& hooks, ServiceConfig config) : hooks_(hooks), config_(std::move(config)) {}

  // Never sets an error; Interactive alone chooses between the console and syslog.
  std::shared_ptr<ServiceLogger> Logger(Err& err) override {
    err.reset();
    if (Interactive()) return NewConsoleLogger();
    return std::make_shared<SyslogLogger>(config_.name);
  }

  // Relies on NewServiceManager having blocked SIGINT and SIGTERM, so sigwait takes them instead
  // of their default action ending the process. If Start fails, Run returns at once and Stop is
  // not called.
  Err Run() override {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (Err err = hooks_.Start()) return err;
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    hooks_.Stop();
    return std::nullopt;
  }

  // The action is checked before anything touches systemd; a failure from Perform is wrapped, e.g.
  // "Failed to start <displayName>: the service is not installed".
  Err Control(const std::string& action) override {
    if (action != "install" && action != "uninstall" && action != "start" && action != "stop" &&
        action != "restart")
      return MakeErr(fmt::format("Unknown action {}", action));
    if (Err err = Perform(action)) return Failed(action, err->text);
    return std::nullopt;
  }

 private:
  Err Failed(const std::string& action, const std::string& reason) const {
    return MakeErr(fmt::format("Failed to {} {}: {}", action, config_.displayName, reason));
  }

  std::string UnitName() const { return config_.name + ".service"; }
  std::filesystem::path UnitPath() const { return std::filesystem::path(kUnitDir) / UnitName(); }

  // Install and Uninstall make their own installed checks; start, stop and restart need the unit
  // file to exist before systemctl is asked.
  Err Perform(const std::string& action) {
    if (!SystemdRunning()) return MakeErr("systemd is not running on this machine");
    if (action == "install") return Install();
    if (action == "uninstall") return Uninstall();
    if (!std::filesystem::exists(UnitPath())) return MakeErr("the service is not installed");
    return Systemctl(SystemctlActionArgs(action, UnitName(), action == "restart" && InsideUnit(UnitName())));
  }

  // If daemon-reload or enable fails, the unit file is removed and systemd reloaded again, so no
  // half registration is left behind.
  Err Install() {
    if (std::filesystem::exists(UnitPath())) return MakeErr("the service is already installed");
    const std::string exe = OwnExecutablePath();
    if (exe.empty()) return MakeErr("cannot find the own executable");
    {
      // The scope closes the file before systemctl reads it.
      std::ofstream unit(UnitPath());
      unit << "[Unit]\n"
           << "Description=" << config_.displayName << " (" << config_.description << ")\n"
           << "After=network.target postgresql.service\n\n"
           << "[Service]\n"
           << "ExecStart=" << UnitQuote(exe) << "\n"
           << "Restart=on-failure\n"
           // Room for many waiting ECR connections; the bridge raises its soft limit to this.
           << "LimitNOFILE=65536\n\n"
           << "[Install]\n"
           << "WantedBy=multi-user.target\n";
      if (!unit) return MakeErr("cannot write " + UnitPath().string());
    }
    Err err = Systemctl({"daemon-reload"});
    if (!err) err = Systemctl({"enable", UnitName()});
    if (err) {  // take the registration back
      std::error_code ignored;
      std::filesystem::remove(UnitPath(), ignored);
      (void)Systemctl({"daemon-reload"});
    }
    return err;
  }

  // A failed disable is ignored, so the unit file is still removed; only the removal and the final
  // reload can fail.
  Err Uninstall() {
    if (!std::filesystem::exists(UnitPath())) return MakeErr("the service is not installed");
    (void)Systemctl({"disable", UnitName()});
    std::error_code ec;
    std::filesystem::remove(UnitPath(), ec);
    if (ec) return MakeErr(ec.message());
    return Systemctl({"daemon-reload"});
  }

  ServiceHooks& hooks_;
  ServiceConfig config_;
};

}  // namespace

// Lines with fewer than two colons are skipped. The path is split at '/' and compared whole:
// "0::/system.slice/x.service" gives "", "system.slice", "x.service", so "x.service" matches but
// "x" does not.
bool CgroupBelongsToUnit(const std::string& procCgroup, const std::string& unit) {
  std::istringstream lines(procCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::istringstream path(line.substr(second + 1));
    std::string component;
    while (std::getline(path, component, '/'))
      if (component == unit) return true;
  }
  return false;
}

std::vector<std::string> SystemctlActionArgs(const std::string& action, const std::string& unit, bool insideUnit) {
  if (insideUnit && action == "restart") return {"--no-block", action, unit};
  return {action, unit};
}

bool Interactive() {
  // systemd gives every service an invocation id and makes itself the parent.
  return !(std::getenv("INVOCATION_ID") != nullptr && getppid() == 1);
}

// Returns null and leaves the signal mask unchanged when the name is empty.
std::unique_ptr<ServiceManager> NewServiceManager(ServiceHooks& hooks, const ServiceConfig& config, Err& err) {
  err.reset();
  if (config.name.empty()) {
    err = MakeErr("config name is empty");
    return nullptr;
  }
  // The stop signals are taken with sigwait by Run; block them before any task starts
  // so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A SIGINT or SIGTERM arriving before Run reaches sigwait stays pending instead of ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return std::make_unique<SystemdServiceManager>(hooks, config);
}

}  // namespace platform
