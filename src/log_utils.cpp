// Logging: routing of levelled lines by run mode and the standard logger.
#include "log_utils.h"

#include <fmt/compile.h>

#include <cstdlib>
#include <ctime>

#include "build_settings.h"
#include "platform/platform.h"
#include "platform/stderr_lines.h"

std::shared_ptr<platform::ServiceLogger> glLog;

namespace {

const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR ";
    case LogLevel::Info: return "INFO ";
    case LogLevel::Debug: return "Debug ";
  }
  return "";
}

template <typename Out>
Out FormatStdLogPrefix(Out out, const std::tm& t) {
  return fmt::format_to(out, FMT_COMPILE("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} "), t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

namespace {

// How many bytes of `text` a log line keeps: all of it, or at most `maxBytes` backed off
// over UTF-8 continuation bytes so no character is split.
size_t KeptBytes(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t keep = maxBytes;
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++i) --keep;
  return keep;
}

}  // namespace

std::string TextForLog(std::string_view text, size_t maxBytes) {
  const size_t keep = KeptBytes(text, maxBytes);
  std::string out;
  out.reserve(keep + 32);
  for (unsigned char c : text.substr(0, keep)) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  if (keep < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

std::string StdLogPrefix(const std::tm& t) {
  std::string prefix;
  FormatStdLogPrefix(std::back_inserter(prefix), t);
  return prefix;
}

void StdLogWrite(const std::string& text, bool urgent) {
  // The whole line in one buffer, written with one call (or batched by the thread).
  fmt::memory_buffer line;
  FormatStdLogPrefix(std::back_inserter(line), platform::LocalTime(std::time(nullptr)));
  line.append(text.data(), text.data() + text.size());
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  platform::WriteStderrLines(std::string_view(line.data(), line.size()), urgent);
}

void StdLogFatal(const std::string& text) {
  StdLogWrite(text, true);
  std::_Exit(1);
}

void RouteLevelled(LogLevel level, const std::string& msg, std::string_view runMode,
                   platform::ServiceLogger* serviceLogger) {
  const bool prod = IsProdRunMode(runMode);
  if (prod && level == LogLevel::Debug) return;
  if (prod && serviceLogger != nullptr) {
    if (level == LogLevel::Error)
      (void)serviceLogger->Error(msg);
    else
      (void)serviceLogger->Info(msg);
    return;
  }
  StdLogWrite(LevelWord(level) + msg, level == LogLevel::Error);
}

void LogLevelled(LogLevel level, const std::string& msg) {
  RouteLevelled(level, msg, glRunMode, glLog.get());
}

bool DebugEnabled() { return !IsProduction(); }
