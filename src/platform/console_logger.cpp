// The console logger of an interactive run: "E: "/"I: ", the time, the text, on stderr.
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/platform.h"

namespace platform {

std::string ConsoleLine(char kind, const std::tm& t, const std::string& text) {
  return fmt::format("{}: {:02d}:{:02d}:{:02d} {}", kind, t.tm_hour, t.tm_min, t.tm_sec, text);
}

namespace {

class ConsoleLogger : public ServiceLogger {
 public:
  Err Error(const std::string& text) override { return Write('E', text); }
  Err Info(const std::string& text) override { return Write('I', text); }

 private:
  Err Write(char kind, const std::string& text) {
    std::string line = ConsoleLine(kind, LocalTime(std::time(nullptr)), text);
    if (line.back() != '\n') line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size())
      return MakeErr("console write failed");
    std::fflush(stderr);
    return std::nullopt;
  }
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<ServiceLogger> NewConsoleLogger() { return std::make_shared<ConsoleLogger>(); }

}  // namespace platform
