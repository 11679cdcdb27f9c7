// The console logger of an interactive run: "E: "/"I: ", the time, the text, on stderr.
#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/stderr_lines.h"

namespace platform {

std::string ConsoleLine(char kind, const std::tm& t, const std::string& text) {
  return fmt::format("{}: {:02d}:{:02d}:{:02d} {}", kind, t.tm_hour, t.tm_min, t.tm_sec, text);
}

namespace {

class ConsoleLogger : public ServiceLogger {
 public:
  Err Error(const std::string& text) override { return Write('E', text, true); }
  Err Info(const std::string& text) override { return Write('I', text, false); }

 private:
  static Err Write(char kind, const std::string& text, bool urgent) {
    std::string line = ConsoleLine(kind, LocalTime(std::time(nullptr)), text);
    if (line.back() != '\n') line += '\n';
    WriteStderrLines(line, urgent);
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<ServiceLogger> NewConsoleLogger() { return std::make_shared<ConsoleLogger>(); }

}  // namespace platform
