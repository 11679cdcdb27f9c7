// POSIX: local time, process set-up, own executable path and running a process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace platform {

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void PrepareProcess() {
  // A write to a pipe or socket whose reader has gone fails with EPIPE instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

std::string OwnExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// Spawn attributes for a child with default signal handling: an empty signal mask (the
// calling thread may block SIGINT/SIGTERM for sigwait) and every signal at its default
// action (SIGPIPE is ignored in this process, and ignored signals survive exec).
class DefaultSignalsAttr {
 public:
  DefaultSignalsAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignalsAttr() { posix_spawnattr_destroy(&attr_); }
  DefaultSignalsAttr(const DefaultSignalsAttr&) = delete;
  DefaultSignalsAttr& operator=(const DefaultSignalsAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Err RunAndWait(const std::string& path, const std::vector<std::string>& args, int* exitStatus) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const DefaultSignalsAttr attr;
  pid_t pid = 0;
  // A bare name is looked up on PATH (systemctl), a path is used as it is.
  const int rc = path.find('/') == std::string::npos
                     ? posix_spawnp(&pid, path.c_str(), nullptr, attr.get(), argv.data(), environ)
                     : posix_spawn(&pid, path.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (rc != 0) return MakeErr("start " + path + ": " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return MakeErr(std::string("wait: ") + std::strerror(errno));
  }
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return std::nullopt;
}

}  // namespace platform
