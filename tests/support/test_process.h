// Test support: run the real executable as a child process and read what it wrote.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Where a child's stdout and stderr go.
enum class ChildOutput {
  Files,       // files of its own, read back with Stdout() and Stderr()
  ClosedPipe,  // both into one pipe whose reader is closed before the child starts
};

// A child process whose stdout and stderr go to files (or nowhere); killed on destruction
// if alive.
class ChildProcess {
 public:
  ChildProcess(const std::string& exe, const std::vector<std::string>& args,
               const std::string& workDir = "", ChildOutput output = ChildOutput::Files);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the end; returns the exit status, or -1 on time-out (the child is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Running();
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stderr contains `text`; false on time-out.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  pid_t Pid() const { return pid_; }

 private:
  TempDir out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};
// Runs the executable to its end.
RunResult RunToEnd(const std::string& exe, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A free TCP port on 127.0.0.1 at the time of asking.
int FreeTcpPort();
