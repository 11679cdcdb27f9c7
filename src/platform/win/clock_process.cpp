// Windows: local time, process set-up, own executable path and running a process.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/platform.h"
#include "platform/win/win_error.h"

namespace platform {

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

void PrepareProcess() {
  // Binary mode: the C runtime would write every "\n" as "\r\n". A stream without a handle
  // (a service has none) is left alone; writes to it fail and are dropped.
  const std::pair<FILE*, DWORD> streams[] = {{stdout, STD_OUTPUT_HANDLE}, {stderr, STD_ERROR_HANDLE}};
  for (const auto& [stream, id] : streams) {
    const HANDLE h = GetStdHandle(id);
    const int fd = _fileno(stream);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && fd >= 0) _setmode(fd, _O_BINARY);
  }
}

std::string OwnExecutablePath() {
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
}

namespace {

// Quotes one argument so that the C runtime's command-line parser gives it back unchanged.
std::string QuoteArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote is escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  return out + "\"";
}

// Closes a handle when it goes out of scope.
struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h) CloseHandle(h);
  }
};

}  // namespace

Err RunAndWait(const std::string& path, const std::vector<std::string>& args, int* exitStatus) {
  std::string commandLine = QuoteArg(path);
  for (const auto& a : args) commandLine += " " + QuoteArg(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No application name: a bare name is looked up like on a command prompt.
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return MakeErr(LastErrorText("start " + path));
  HandleCloser process{pi.hProcess}, thread{pi.hThread};
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) return MakeErr(LastErrorText("wait"));
  DWORD code = 0;
  if (!GetExitCodeProcess(pi.hProcess, &code)) return MakeErr(LastErrorText("exit code"));
  if (exitStatus) *exitStatus = static_cast<int>(code);
  return std::nullopt;
}

}  // namespace platform
