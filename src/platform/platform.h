// The platform interface: everything that differs between Windows and POSIX lives
// behind these declarations (service manager, system log, processes, own path, files).
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace platform {

// --- clock ---------------------------------------------------------------
std::tm LocalTime(std::time_t t);

// --- service manager facility ---------------------------------------------
struct ServiceConfig {
  std::string name;         // service name, also the system-log source
  std::string displayName;
  std::string description;
};

// The service object's two operations, called by Run.
class ServiceHooks {
 public:
  virtual ~ServiceHooks() = default;
  virtual Err Start() = 0;
  virtual void Stop() = 0;
};

// Logger handed out by the facility: console lines or system-log entries.
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual Err Error(const std::string& text) = 0;
  virtual Err Info(const std::string& text) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The logger: a console logger when interactive, else the system log. A write the
  // system log refuses is returned to the caller as an error and otherwise dropped.
  virtual std::shared_ptr<ServiceLogger> Logger(Err& err) = 0;
  // Start, block until a stop request (service manager, SIGINT/SIGTERM or Ctrl+C), Stop.
  virtual Err Run() = 0;
  // One of "install", "uninstall", "start", "stop", "restart"; anything else is rejected
  // with "Unknown action %s". Failures read "Failed to %s %v: %v".
  virtual Err Control(const std::string& action) = 0;
};

// Creates the facility's object. Fails when the configuration lacks a name.
std::unique_ptr<ServiceManager> NewServiceManager(ServiceHooks& hooks, const ServiceConfig& config,
                                                  Err& err);
// Whether the process was started from a console rather than by the service manager.
bool Interactive();

// The console logger on its own ("E: HH:MM:SS text" / "I: HH:MM:SS text" on stderr).
std::shared_ptr<ServiceLogger> NewConsoleLogger();
// Formats one console-logger line (without the newline) for the given local time.
std::string ConsoleLine(char kind, const std::tm& local, const std::string& text);

// --- sockets ----------------------------------------------------------------
// Whether a listener sets SO_REUSEADDR. On POSIX it only allows a quick restart while old
// connections linger; on Windows it would let a second program bind a port in use.
bool ListenerReusesAddress();
// Closes a socket handle that no socket object owns (one that could not be handed over).
void CloseSocketHandle(std::intptr_t handle);

// --- process limits ----------------------------------------------------------
// Raises the soft limit of open descriptors to the hard limit, so that many waiting ECR
// connections do not run the listener out of descriptors (POSIX; nothing on Windows).
void RaiseOpenFileLimit();

// --- processes and own executable ------------------------------------------
// Readies the process before anything else runs, while it is the only thread: a write to
// standard output or error that fails (closed pipe, console gone) is dropped and never
// ends the process (POSIX: SIGPIPE ignored), and both streams carry their bytes exactly
// (Windows: binary mode, "\n" stays "\n").
void PrepareProcess();
// The path with which this process was started (as resolved by the system).
std::string OwnExecutablePath();
// Runs an executable with arguments and waits for its end; the exit status, or an error.
// The child starts with default signal handling (POSIX: nothing blocked, every signal at
// its default action), whatever this process or the calling thread has set; a child ended
// by a signal gives 128 plus the signal number.
Err RunAndWait(const std::string& path, const std::vector<std::string>& args, int* exitStatus);

// --- self-update file replacement -------------------------------------------
// Replaces the file `target` with `image`: ".<name>.new" is written whole and flushed,
// an old ".<name>.old" removed, `target` moved to ".<name>.old", the new file moved to
// `target` (the old one moved back if that fails), and ".<name>.old" deleted or hidden.
Err ReplaceExecutable(const std::string& target, const std::string& image);
// The same with the move of the new file into place supplied by the caller, so that the
// undo path can be exercised.
using MoveFileFn = std::function<Err(const std::string& from, const std::string& to)>;
Err ReplaceExecutable(const std::string& target, const std::string& image, const MoveFileFn& installMove);

}  // namespace platform
