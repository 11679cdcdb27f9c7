// Process handling: standard streams whose reader has gone, signal handling of the
// processes the bridge starts, and the systemd restart from inside the own unit.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/systemd_unit.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string kExe = ROVOVU_EXE;

// A version-1 "VEM" request with an unknown command: the reply is the empty frame, with
// or without a database.
const std::vector<std::uint8_t> kUnknownCommandRequest = {
    0x01, 0x00, 0x1C, 0x01, 0x01, 0x01, 0xDB, 0xA7, 0x03, 'V', 'E', 'M', 0xCC, 0x00, 0x05, 'T', 'R', 'A',
    'D',  'E',  0xDB, 0x29, 0x08, '0',  '0',  '0',  '0',  '0',  '0',  '0',  '1',  0x48};
const std::vector<std::uint8_t> kEmptyReply = {0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03};

// One request, the reply read until the bridge closes; empty when nobody accepts.
std::vector<std::uint8_t> Exchange(int port, const std::vector<std::uint8_t>& request) {
  asio::io_context io;
  tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  timeval tv{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(s, asio::buffer(request), ec);
  std::vector<std::uint8_t> got;
  std::uint8_t buf[512];
  while (!ec) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

bool AcceptsWithin(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ClosedStandardStreams, VersionStillExitsZero) {
  // Like "RovOvuConn version | true": banner and record meet a pipe nobody reads.
  ChildProcess p(kExe, {"version"}, "", ChildOutput::ClosedPipe);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(ClosedStandardStreams, RunningBridgeKeepsServing) {
  const int port = FreeTcpPort();
  ChildProcess bridge(kExe, {"-bind", "127.0.0.1", "-port", std::to_string(port)}, "", ChildOutput::ClosedPipe);
  ASSERT_TRUE(AcceptsWithin(port, 15s)) << "the bridge never listened";
  // Each request logs lines that cannot be written; the bridge answers all the same.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Exchange(port, kUnknownCommandRequest), kEmptyReply);
  }
  EXPECT_TRUE(bridge.Running());
}

// Blocks `sig` in the calling thread for as long as it lives.
class BlockedInThisThread {
 public:
  explicit BlockedInThisThread(int sig) {
    sigset_t set;
    sigemptyset(&set);
    if (sig != 0) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedInThisThread() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Sets the disposition of `sig` for the whole process for as long as it lives.
class ProcessDisposition {
 public:
  ProcessDisposition(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig_, &action, &old_);
  }
  ~ProcessDisposition() { sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_;
};

// Runs `script` with sh through RunAndWait on a thread of its own that has `blocked`
// blocked (the bridge's tasks block SIGINT and SIGTERM); its exit status.
int RunOnThreadWithBlocked(int blocked, const std::string& script) {
  int status = -100;
  std::thread runner([&] {
    BlockedInThisThread mask(blocked);
    Err err = platform::RunAndWait("/bin/sh", {"-c", script}, &status);
    EXPECT_EQ(ErrText(err), "");
  });
  runner.join();
  return status;
}

TEST(RunAndWait, ChildrenStartWithDefaultSignalHandling) {
  struct Case {
    const char* name;
    int blockedInThread;  // 0: none
    int ignoredInProcess; // 0: none
    bool prepared;        // PrepareProcess (SIGPIPE ignored) first
    const char* script;   // the child signals itself; reaching exit 3 means it survived
    int want;
  };
  const Case cases[] = {
      {"SIGTERM blocked in the calling thread", SIGTERM, 0, false, "kill -TERM $$; exit 3", 128 + SIGTERM},
      {"SIGINT blocked in the calling thread", SIGINT, 0, false, "kill -INT $$; exit 3", 128 + SIGINT},
      {"SIGTERM ignored in this process", 0, SIGTERM, false, "kill -TERM $$; exit 3", 128 + SIGTERM},
      {"SIGPIPE ignored by the process set-up", 0, 0, true, "kill -PIPE $$; exit 3", 128 + SIGPIPE},
      {"an ordinary exit status", SIGTERM, 0, false, "exit 7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProcessDisposition> ignored;
    if (c.ignoredInProcess != 0) ignored.emplace(c.ignoredInProcess, SIG_IGN);
    std::optional<ProcessDisposition> pipeBefore;
    if (c.prepared) {
      pipeBefore.emplace(SIGPIPE, SIG_DFL);  // put back afterwards
      platform::PrepareProcess();
    }
    EXPECT_EQ(RunOnThreadWithBlocked(c.blockedInThread, c.script), c.want);
  }
}

// The pid of this process's child whose command line is exactly `cmdline` (NUL-separated
// arguments), or 0.
pid_t ChildWithCommandLine(const std::string& cmdline) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // stat: pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == getpid() && ReadFile(entry.path().string() + "/cmdline") == cmdline)
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

TEST(RunAndWait, ChildDiesOfSigtermSentFromOutside) {
  // What systemd does on stop: SIGTERM to every process of the unit, the restart child too.
  // The child is sleep itself, started from a thread that blocks SIGTERM like the bridge's.
  const std::string seconds = "29.75";  // tells this child apart
  int status = -100;
  std::thread runner([&] {
    BlockedInThisThread mask(SIGTERM);
    EXPECT_EQ(ErrText(platform::RunAndWait("sleep", {seconds}, &status)), "");
  });
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    child = ChildWithCommandLine(std::string("sleep\0", 6) + seconds + std::string("\0", 1));
    if (child == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(child, 0) << "the child never showed up";
  std::this_thread::sleep_for(50ms);  // past exec
  kill(child, SIGTERM);
  // A child that shrugs SIGTERM off would sleep on; do not wait that long.
  bool survived = true;
  for (int i = 0; i < 50 && survived; ++i) {
    std::this_thread::sleep_for(100ms);
    survived = ChildWithCommandLine(std::string("sleep\0", 6) + seconds + std::string("\0", 1)) == child;
  }
  if (survived) kill(child, SIGKILL);
  runner.join();
  EXPECT_FALSE(survived);
  EXPECT_EQ(status, 128 + SIGTERM);
}

TEST(SystemdUnit, CgroupMembership) {
  const std::string unit = "RovOvuService.service";
  struct Case {
    const char* name;
    const char* cgroup;
    bool inside;
  };
  const Case cases[] = {
      {"unified hierarchy, the service", "0::/system.slice/RovOvuService.service\n", true},
      {"delegated sub-group", "0::/system.slice/RovOvuService.service/worker\n", true},
      {"per-controller hierarchies", "12:pids:/system.slice/RovOvuService.service\n"
                                     "1:name=systemd:/system.slice/RovOvuService.service\n",
       true},
      {"a login shell", "0::/user.slice/user-1000.slice/session-3.scope\n", false},
      {"another unit", "0::/system.slice/postgresql.service\n", false},
      {"a name that only starts like it", "0::/system.slice/RovOvuService.service-old\n", false},
      {"a name that only ends like it", "0::/system.slice/xRovOvuService.service\n", false},
      {"no systemd", "0::/\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::CgroupBelongsToUnit(c.cgroup, unit), c.inside);
  }
}

TEST(SystemdUnit, OnlyARestartFromInsideTheUnitDoesNotWait) {
  const std::string unit = "RovOvuService.service";
  struct Case {
    const char* action;
    bool inside;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"restart", true, {"--no-block", "restart", unit}},
      {"restart", false, {"restart", unit}},
      {"stop", true, {"stop", unit}},
      {"start", true, {"start", unit}},
      {"stop", false, {"stop", unit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.inside ? " inside" : " outside"));
    EXPECT_EQ(platform::SystemctlActionArgs(c.action, unit, c.inside), c.args);
  }
}

}  // namespace
