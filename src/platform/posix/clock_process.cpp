// POSIX: local time, own executable path and running a process.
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

std::string OwnExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

Err RunAndWait(const std::string& path, const std::vector<std::string>& args, int* exitStatus) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A bare name is looked up on PATH (systemctl), a path is used as it is.
  const int rc = path.find('/') == std::string::npos
                     ? posix_spawnp(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ)
                     : posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return MakeErr("start " + path + ": " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return MakeErr(std::string("wait: ") + std::strerror(errno));
  }
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return std::nullopt;
}

}  // namespace platform
