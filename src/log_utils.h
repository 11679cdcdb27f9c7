// Logging: the levelled functions, the standard logger and the service logger glLog.
#pragma once
#include <fmt/printf.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

// The service logger, set once by start-up before any other task exists.
extern std::shared_ptr<platform::ServiceLogger> glLog;

enum class LogLevel { Error, Info, Debug };

// printf-style formatting that never throws: a bad format yields the format text itself.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... a) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(format);
  } else {
    try {
      return fmt::sprintf(fmt::string_view(format.data(), format.size()), a...);
    } catch (...) {
      return std::string(format);
    }
  }
}

// Routes one finished message by run mode and service-logger state. The message is
// written as plain text, never expanded a second time.
void RouteLevelled(LogLevel level, const std::string& msg, std::string_view runMode,
                   platform::ServiceLogger* serviceLogger);
// The same with the build's run mode and glLog.
void LogLevelled(LogLevel level, const std::string& msg);
// Whether debug lines are written at all in this build (they cost nothing otherwise).
bool DebugEnabled();

template <typename... Args>
void LOGError(std::string_view format, const Args&... a) {
  LogLevelled(LogLevel::Error, Sprintf(format, a...));
}
template <typename... Args>
void LOGInfo(std::string_view format, const Args&... a) {
  LogLevelled(LogLevel::Info, Sprintf(format, a...));
}
template <typename... Args>
void LOGDebug(std::string_view format, const Args&... a) {
  if (DebugEnabled()) LogLevelled(LogLevel::Debug, Sprintf(format, a...));
}

// The standard logger: "YYYY/MM/DD HH:MM:SS " + text on standard error, one newline,
// whole lines. An `urgent` line (an error) is written at once even by a thread that
// batches its lines.
void StdLogWrite(const std::string& text, bool urgent = false);

// Formatted line.
template <typename... Args>
void StdLogf(std::string_view format, const Args&... a) {
  StdLogWrite(Sprintf(format, a...));
}
// List line: values joined by one blank.
template <typename... Args>
void StdLogln(const Args&... a) {
  std::string line;
  ((line += (line.empty() ? "" : " ") + fmt::format("{}", a)), ...);
  StdLogWrite(line);
}
// Fatal line: writes the text and ends the process with exit status 1.
[[noreturn]] void StdLogFatal(const std::string& text);

// How much of an outside text (a response body, a version from the network) a log line
// carries.
constexpr size_t kLogTextPrefixBytes = 512;
// An outside text made fit for one log line: control bytes escaped ("\n", "\r", "\t",
// else "\xNN"); a text longer than `maxBytes` is cut there (never inside a UTF-8
// character) and ends with "... (<size> bytes)".
std::string TextForLog(std::string_view text, size_t maxBytes = kLogTextPrefixBytes);

// Time prefix of the standard logger for the given local time: "2019/03/13 20:01:51 ".
std::string StdLogPrefix(const std::tm& local);
