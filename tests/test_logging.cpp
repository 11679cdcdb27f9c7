// Routing of levelled log lines by run mode and service-logger state, the line formats, and
// the lines a thread batches.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "log_utils.h"
#include "log_capture.h"
#include "platform/platform.h"
#include "platform/stderr_lines.h"

namespace {

// A service logger that records what it is handed.
class RecordingLogger : public platform::ServiceLogger {
 public:
  // Records the text with an "E:" tag and returns a non-empty Err; the routing test checks only
  // the captured stderr and the recorded calls, so a failing service logger must leave both as
  // expected.
  Err Error(const std::string& text) override {
    calls.push_back("E:" + text);
    return MakeErr("ignored by the caller");
  }
  // Records the text with an "I:" tag and reports success with an empty Err.
  Err Info(const std::string& text) override {
    calls.push_back("I:" + text);
    return std::nullopt;
  }
  std::vector<std::string> calls;
};

// Matches the standard logger's zero-padded date and time prefix; tests append the expected text
// and use regex_match, so any extra output fails.
const std::string kStdPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Captures stderr around a single RouteLevelled call, so the result is exactly what that call
// wrote; service-logger calls show up only in the logger passed in.
std::string Routed(LogLevel level, const std::string& msg, const std::string& runMode,
                   platform::ServiceLogger* logger) {
  testing::internal::CaptureStderr();
  RouteLevelled(level, msg, runMode, logger);
  return testing::internal::GetCapturedStderr();
}

// An empty stderrLine means nothing may reach stderr, and an empty serviceCall means the service
// logger must not be called at all.
struct RouteCase {
  std::string name;
  std::string runMode;
  bool withServiceLogger;
  LogLevel level;
  std::string stderrLine;   // expected standard-logger text after the prefix, empty for none
  std::string serviceCall;  // expected service-logger call, empty for none
};

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, GoesWhereTheRunModeAndLoggerSay) {
  const auto& c = GetParam();
  RecordingLogger logger;
  // Without a service logger a null pointer is passed; the message's trailing "%" must come
  // through unchanged on every route.
  const std::string out = Routed(c.level, "msg 100%", c.runMode, c.withServiceLogger ? &logger : nullptr);
  if (c.stderrLine.empty())
    EXPECT_EQ(out, "");
  else
    EXPECT_TRUE(std::regex_match(out, std::regex(kStdPrefix + c.stderrLine + "\n"))) << out;
  if (c.serviceCall.empty())
    EXPECT_TRUE(logger.calls.empty());
  else
    EXPECT_EQ(logger.calls, std::vector<std::string>{c.serviceCall});
}

// Only the exact text "PROD" selects production: there Error and Info go to the service logger
// when one is set and to stderr with the level word when not, and Debug goes nowhere; every other
// run mode, including "prod", "PROD " and "", writes all levels to stderr and ignores the logger.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routing,
    testing::Values(
        RouteCase{"ProdErrorToService", "PROD", true, LogLevel::Error, "", "E:msg 100%"},
        RouteCase{"ProdInfoToService", "PROD", true, LogLevel::Info, "", "I:msg 100%"},
        RouteCase{"ProdDebugNowhere", "PROD", true, LogLevel::Debug, "", ""},
        RouteCase{"ProdDebugNowhereUnset", "PROD", false, LogLevel::Debug, "", ""},
        RouteCase{"ProdErrorBeforeLogger", "PROD", false, LogLevel::Error, "ERROR msg 100%", ""},
        RouteCase{"ProdInfoBeforeLogger", "PROD", false, LogLevel::Info, "INFO msg 100%", ""},
        RouteCase{"DevErrorIgnoresService", "DEV", true, LogLevel::Error, "ERROR msg 100%", ""},
        RouteCase{"DevInfo", "DEV", true, LogLevel::Info, "INFO msg 100%", ""},
        RouteCase{"DevDebug", "DEV", false, LogLevel::Debug, "Debug msg 100%", ""},
        RouteCase{"LowerCaseProdIsNotProd", "prod", true, LogLevel::Debug, "Debug msg 100%", ""},
        RouteCase{"TrailingBlankIsNotProd", "PROD ", true, LogLevel::Info, "INFO msg 100%", ""},
        RouteCase{"EmptyIsNotProd", "", true, LogLevel::Error, "ERROR msg 100%", ""}),
    [](const auto& info) { return info.param.name; });

TEST(StandardLogger, MessageEndingInNewlineGivesExactlyOneLine) {
  // The message already ends in "\n", and the output must still be a single line, so the logger
  // adds no second newline.
  const std::string out = Routed(LogLevel::Error, Sprintf("PANIC Configration file Parser: %s\n", "bad"), "DEV", nullptr);
  EXPECT_TRUE(std::regex_match(out, std::regex(kStdPrefix + "ERROR PANIC Configration file Parser: bad\n"))) << out;
}

TEST(StandardLogger, PercentSignsInTheMessageAreNotExpandedAgain) {
  testing::internal::CaptureStderr();
  // The argument contains "%s", "%d" and "%%", and they must appear literally, so the formatted
  // result is not formatted a second time.
  LOGInfo("quoted: %s", std::string("50%s %d %%"));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(kStdPrefix + "INFO quoted: 50%s %d %%\n"))) << out;
}

// tm_year counts from 1900 and tm_mon from zero, so month 2 prints as "03"; single-digit fields
// are padded to two digits, giving "04:05:06".
TEST(StandardLogger, PrefixIsZeroPaddedDateAndTime) {
  std::tm t{};
  t.tm_year = 2019 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 3;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 6;
  EXPECT_EQ(StdLogPrefix(t), "2019/03/03 04:05:06 ");
}

TEST(StandardLogger, ListLineJoinsValuesWithOneBlank) {
  testing::internal::CaptureStderr();
  // Values are joined with one blank each, so the string "EOF" and the integer 42 give "Error
  // reading: EOF 42".
  StdLogln("Error reading:", std::string("EOF"), 42);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(kStdPrefix + "Error reading: EOF 42\n"))) << out;
}

TEST(StandardLogger, LinesOfConcurrentTasksNeverInterleave) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t)
    tasks.emplace_back([t] {
      // Eight tasks each write 200 lines of 300 copies of their own letter ('a' + t).
      for (int i = 0; i < 200; ++i) StdLogf("task %d line %d %s", t, i, std::string(300, 'a' + t));
    });
  for (auto& t : tasks) t.join();
  const std::string out = testing::internal::GetCapturedStderr();
  // The backreference requires all 300 letters to be the same, so a line spliced from two tasks
  // fails to match; the check below also ties the letter to the task number.
  std::regex whole(kStdPrefix + R"(task (\d) line \d+ ([a-h])\2{299})");
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
  }
  // The count of 8 * 200 = 1600 shows that no line was lost or split in two.
  EXPECT_EQ(count, 8 * 200);
}

TEST(ConsoleLogger, LineIsKindTimeAndTextWithoutDate) {
  std::tm t{};
  t.tm_hour = 20;
  t.tm_min = 1;
  t.tm_sec = 5;
  // Hour 20, minute 1 and second 5 give "20:01:05"; the date fields are left at zero and do not
  // appear.
  EXPECT_EQ(platform::ConsoleLine('I', t, "Bridge Server Listening 0.0.0.0:9000"),
            "I: 20:01:05 Bridge Server Listening 0.0.0.0:9000");
  EXPECT_EQ(platform::ConsoleLine('E', t, "Listener x"), "E: 20:01:05 Listener x");
}

TEST(ConsoleLogger, WritesOneLinePerCallOnStderr) {
  auto logger = platform::NewConsoleLogger();
  testing::internal::CaptureStderr();
  // The console logger also prints "%s" literally, and "bad\n" gives one line rather than a line
  // and a blank one; both calls return an empty Err.
  EXPECT_FALSE(logger->Info("hello %s"));
  EXPECT_FALSE(logger->Error("bad\n"));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(I: \d{2}:\d{2}:\d{2} hello %s\nE: \d{2}:\d{2}:\d{2} bad\n)"))) << out;
}

// A thread that batches its lines writes them at Flush, at once for an error line (after
// the lines held before it), at the size bound, and at the end of the batch; without a
// batch every line goes out when written.
TEST(LineBatch, HeldUntilFlushErrorLineSizeBoundOrEnd) {
  auto console = platform::NewConsoleLogger();
  {
    // Lines written on this thread are held from here until the batch leaves scope.
    platform::StderrLineBatch batch;
    EXPECT_EQ(CapturedStderr([] { StdLogf("Conn from %s", "127.0.0.1:5000"); }), "");
    EXPECT_EQ(CapturedStderr([&] { (void)console->Info("Operation VEM"); }), "");
    const std::string flushed = CapturedStderr([&] { batch.Flush(); });
    EXPECT_TRUE(std::regex_match(flushed, std::regex(kStdPrefix + R"(Conn from 127\.0\.0\.1:5000\nI: \d{2}:\d{2}:\d{2} Operation VEM\n)")))
        << flushed;
    // Flush empties what is held, so a second Flush writes nothing.
    EXPECT_EQ(CapturedStderr([&] { batch.Flush(); }), "");

    // The error line makes the held "held" line go out first, followed by the error line itself;
    // the console logger's Error line is written at once as well.
    const std::string withError = CapturedStderr([&] {
      StdLogf("held");
      LOGError("Connection Write Error %s", "broken pipe");
      (void)console->Error("Listener x");
    });
    EXPECT_TRUE(std::regex_match(withError, std::regex(kStdPrefix + "held\n" + kStdPrefix +
                                                           "ERROR Connection Write Error broken pipe\nE: .* Listener x\n")))
        << withError;

    const std::string line(1023, 'x');
    // Each line is 1023 + 1 = 1024 bytes, so linesToBound is kMaxHeldBytes / 1024; writing one
    // more line than that sends out exactly linesToBound lines and keeps the last line held until
    // the Flush below.
    const std::size_t linesToBound = platform::StderrLineBatch::kMaxHeldBytes / (line.size() + 1);
    const std::string atBound = CapturedStderr([&] {
      for (std::size_t i = 0; i < linesToBound + 1; ++i) platform::WriteStderrLines(line + "\n");
    });
    EXPECT_EQ(atBound.size(), linesToBound * (line.size() + 1));
    EXPECT_EQ(CapturedStderr([&] { batch.Flush(); }).size(), line.size() + 1);
  }
  // Ending the batch's scope writes whatever is still held.
  EXPECT_EQ(CapturedStderr([] {
              platform::StderrLineBatch batch;
              platform::WriteStderrLines("at the end\n");
            }),
            "at the end\n");
  // With no batch alive, a line is written as soon as it is produced.
  EXPECT_EQ(CapturedStderr([] { platform::WriteStderrLines("unbatched\n"); }), "unbatched\n");
}

}  // namespace
