// Test support: child processes, temp folders and free ports.
#include "test_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rovovu-test-XXXXXX").string();
  // A constructor cannot return an Err, so a failure throws.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors are ignored, so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  // Binary mode writes the content byte for byte.
  std::ofstream f(File(name), std::ios::binary);
  f << content;
}

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& workDir, ChildOutput output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input from /dev/null means the child never waits for input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int pipeFds[2] = {-1, -1};
  if (output == ChildOutput::ClosedPipe) {
    // Every write of the child meets a pipe without reader (EPIPE, or SIGPIPE).
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The read end is closed before the spawn. O_CLOEXEC keeps both original descriptors out of
    // the child, while the dup2 copies on 1 and 2 are not marked close-on-exec.
    close(pipeFds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  } else {
    // Output goes to files in out_, this child's own temp folder, so Stdout and Stderr can be read
    // at any time, even after the child has ended.
    posix_spawn_file_actions_addopen(&actions, 1, out_.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out_.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  // The child must not inherit blocked or ignored signals of the test process.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // With an empty mask and every signal reset to its default action, the child does not inherit
  // the parent's blocked or ignored signals.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed, leaving the child's descriptors as the only writers.
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + exe);
}

ChildProcess::~ChildProcess() {
  // An unreaped child is killed and reaped, so it does not outlive the object.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. A signal death is stored as 128 plus the
  // signal number, so SIGKILL (9) gives 137.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Polls every 10 ms. On timeout it kills and reaps the child and returns -1, after which Running
// reports false.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

std::string ChildProcess::Stdout() const { return ReadFile(out_.File("stdout")); }
std::string ChildProcess::Stderr() const { return ReadFile(out_.File("stderr")); }

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Rereads the whole stderr file every 20 ms. A last check after the deadline catches text
  // written at the final moment.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Stderr().find(text) != std::string::npos;
}

RunResult RunToEnd(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  ChildProcess p(exe, args);
  const int status = p.Wait(timeout);
  return RunResult{status, p.Stdout(), p.Stderr()};
}

int FreeTcpPort() {
  // Binding to port 0 makes the kernel pick a free loopback port, which is read back with
  // getsockname. The socket is then closed so the caller can hand the port on.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}
