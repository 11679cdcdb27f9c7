// Start-up of the real executable: version record, options, configuration file, exit statuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "build_settings.h"
#include "test_process.h"

namespace {

// Path of the program under test, taken from the build macro ROVOVU_EXE. Each test runs it through
// RunToEnd and checks the exit status and the text on stdout and stderr.
const std::string kExe = ROVOVU_EXE;

// Standard-logger line: "YYYY/MM/DD HH:MM:SS " then the text.
const std::string kStdPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// True only when the output holds a whole line made of the logger prefix followed by exactly the
// given text. The line must start the output or follow a newline, and it must end with a newline.
bool HasStdLine(const std::string& output, const std::string& text) {
  // regex_replace puts a backslash before every regex metacharacter in the text ($& is the matched
  // character). For example, "Bridge 1.2 (x)" becomes "Bridge 1\.2 \(x\)", so the dots and
  // parentheses match literally.
  std::regex line("(^|\n)" + kStdPrefix + std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                  "\n");
  return std::regex_search(output, line);
}

TEST(Version, PrintsExactlyTheIndentedRecordOnStdout) {
  RunResult r = RunToEnd(kExe, {"version"});
  EXPECT_EQ(r.status, 0);
  // The record is JSON indented by four spaces, with its keys in this fixed order and a final
  // newline; os_type is the literal "windows" whatever the host is.
  const std::string expected = "{\n    \"build_date\": \"" + std::string(glBuildDate) +
                               "\",\n    \"os_type\": \"windows\",\n    \"version\": \"" + std::string(glVersion) +
                               "\",\n    \"path\": \"" + std::string(glUpdateBinaryURL) + "\"\n}\n";
  EXPECT_EQ(r.out, expected);
  // The banner goes to stderr in the standard logger format, while stdout holds only the record.
  EXPECT_TRUE(HasStdLine(r.err, "INFO Kestrani Oil Socket Bridge " + std::string(glVersion) + " (" +
                                    std::string(glBuildDate) + ")"))
      << r.err;
  // The database is not opened and no service-manager object is made for "version".
  EXPECT_EQ(r.err.find("DB PING"), std::string::npos);
}

// A four-digit year and two-digit fields joined by "T", with no fraction or zone.
TEST(Version, BuildDateHasTheStampFormat) {
  EXPECT_TRUE(std::regex_match(std::string(glBuildDate), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")));
}

struct OptionErrorCase {
  std::vector<std::string> args;
  // Compared as a whole line, so the text must be followed by a newline.
  std::string message;  // first line on stderr after the banner; empty for help
};

class OptionErrors : public testing::TestWithParam<OptionErrorCase> {};

// Every case, help requests included, exits with status 2, writes nothing to stdout and prints the
// usage text to stderr.
TEST_P(OptionErrors, PrintMessageAndUsageAndExitTwo) {
  const auto& c = GetParam();
  RunResult r = RunToEnd(kExe, c.args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  if (!c.message.empty()) {
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
  }
  // Each of these usage fragments must appear, covering the bind, config and port options.
  for (const char* usage : {"-bind string", "Bind IP", "-config string", "Config JSON", "-port string"})
    EXPECT_NE(r.err.find(usage), std::string::npos) << usage << "\n" << r.err;
}

// A single or a double dash is accepted, and an error names the option with one dash. "-help"
// before "version" still gives usage because options are parsed before the command.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionErrors,
    testing::Values(OptionErrorCase{{"-nosuch", "x"}, "flag provided but not defined: -nosuch"},
                    OptionErrorCase{{"--port"}, "flag needs an argument: -port"},
                    OptionErrorCase{{"-bind=1.2.3.4", "-config"}, "flag needs an argument: -config"},
                    OptionErrorCase{{"-h"}, ""}, OptionErrorCase{{"--help"}, ""},
                    OptionErrorCase{{"-help", "version"}, ""}));

TEST(Options, EndAtTheFirstNonOption) {
  // "version" ends the options: what follows is ignored, even an undefined option.
  RunResult r = RunToEnd(kExe, {"--port=7001", "version", "-nosuch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(HasStdLine(r.err, "INFO Override Listen Port 7001")) << r.err;
  // stdout starts with the version record, so the trailing "-nosuch" caused no error.
  EXPECT_EQ(r.out.front(), '{');
}

TEST(Options, ValueAfterEqualsOrAsNextArgumentAndEmptyMeansNotGiven) {
  // "-bind" takes the next argument as its value. "--port=" has an empty value and counts as not
  // given, so no port override is logged.
  RunResult r = RunToEnd(kExe, {"-bind", "10.1.2.3", "--port=", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(HasStdLine(r.err, "INFO Override Listen Ip 10.1.2.3")) << r.err;
  EXPECT_EQ(r.err.find("Override Listen Port"), std::string::npos) << r.err;
}

struct ConfigCase {
  std::string name;
  std::string content;
  bool valid;
};

class ConfigFiles : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFiles, InvalidFilesEndWithThePanicLineAndStatusZero) {
  const auto& c = GetParam();
  TempDir dir;
  dir.Write("config.json", c.content);
  // "-config" comes before "version", so the file is read at start-up before the command runs.
  RunResult r = RunToEnd(kExe, {"-config", dir.File("config.json"), "version"});
  EXPECT_EQ(r.status, 0);
  if (c.valid) {
    EXPECT_EQ(r.out.front(), '{') << r.err;
  } else {
    EXPECT_EQ(r.out, "");
    // One line only: the message already ends with a newline, no empty line follows.
    std::smatch m;
    // The panic message ends at its own newline, which this pattern consumes.
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(kStdPrefix + "ERROR PANIC Configration file Parser: [^\n]+\n")))
        << r.err;
    // Nothing may follow the match, so the panic line is the last thing on stderr.
    EXPECT_EQ(r.err.substr(m.position(0) + m.length(0)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFiles,
    testing::Values(ConfigCase{"Empty", "", false}, ConfigCase{"Garbage", std::string("\x00\xff\x13{\x80", 5), false},
                    ConfigCase{"NumberPort", R"({"bind_port": 9001})", false},
                    ConfigCase{"NullIp", R"({"bind_ip": null})", false},
                    ConfigCase{"Array", R"(["bind_port", "9001"])", false},
                    ConfigCase{"TrailingGarbage", R"({"bind_port": "9001"} x)", false},
                    ConfigCase{"UnknownKeysIgnored", R"({"other": 5, "bind_port": "9001"})", true},
                    ConfigCase{"HugeValid", "{\"vem_data_svr\": \"" + std::string(8 << 20, 'a') + "\"}", true}),
    [](const auto& info) { return info.param.name; });

// A missing file gives a single line on stdout that names the path, with no version record and
// status 0.
TEST(ConfigFile, MissingFileGivesOneErrorLineOnStdoutAndStatusZero) {
  TempDir dir;
  RunResult r = RunToEnd(kExe, {"-config", dir.File("absent.json"), "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("absent.json"), std::string::npos);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.out.find('{'), std::string::npos);
}

struct UnreadableConfigCase {
  std::string name;
  std::string entry;  // made in a temp folder: "file" or "dir"; empty for a missing path
  unsigned mode;      // permission bits of the entry
  std::string stage;  // which step fails: "open" or "read"
  // errno value expected, shown through strerror in the message.
  int error;
};

class UnreadableConfig : public testing::TestWithParam<UnreadableConfigCase> {};

TEST_P(UnreadableConfig, GivesTheReadErrorOnStdoutAndStatusZero) {
  const auto& c = GetParam();
  // A process with effective uid 0 ignores permission bits, so the open would succeed and the case
  // could not fail as planned.
  if (c.error == EACCES && geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop its reads";
  TempDir dir;
  const std::string path = dir.File("config.json");
  if (c.entry == "dir") std::filesystem::create_directory(path);
  if (c.entry == "file") dir.Write("config.json", R"({"bind_port": "9001"})");
  // With 0755 the directory still opens, so the failure comes at the read as EISDIR; 0200 is
  // write-only, so the open itself fails with EACCES.
  if (!c.entry.empty()) std::filesystem::permissions(path, static_cast<std::filesystem::perms>(c.mode));
  RunResult r = RunToEnd(kExe, {"-config", path, "version"});
  EXPECT_EQ(r.status, 0);
  // Exact format: stage, space, path, colon and space, system error text, newline.
  EXPECT_EQ(r.out, c.stage + " " + path + ": " + std::strerror(c.error) + "\n");
  EXPECT_EQ(r.err.find("PANIC"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableConfig,
    testing::Values(UnreadableConfigCase{"Missing", "", 0, "open", ENOENT},
                    UnreadableConfigCase{"Directory", "dir", 0755, "read", EISDIR},
                    UnreadableConfigCase{"NoReadPermission", "file", 0200, "open", EACCES}),
    [](const auto& info) { return info.param.name; });

TEST(ControlCommands, UnknownActionIsRejectedAndExitsZero) {
  RunResult r = RunToEnd(kExe, {"frobnicate"});
  EXPECT_EQ(r.status, 0);
  // The unknown word is treated as a control action; it is rejected on stderr but still exits with
  // status 0.
  EXPECT_TRUE(HasStdLine(r.err, "Debug Operation frobnicate Fail, Unknown action frobnicate")) << r.err;
}

TEST(ControlCommands, WithoutSystemdTheActionFailsWithItsReasonAndExitsZero) {
  // The check is skipped where systemd is running so that a real service manager is never changed.
  if (std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here; not touching it";
  for (const std::string action : {"install", "uninstall", "start", "stop", "restart"}) {
    // "-port 1" comes after the action, which ends the options, so it is not parsed as an option.
    RunResult r = RunToEnd(kExe, {action, "-port", "1"});
    EXPECT_EQ(r.status, 0) << action;
    EXPECT_TRUE(HasStdLine(r.err, "Debug Operation " + action + " Fail, Failed to " + action +
                                      " Kestrani Oil Bridge Connection: systemd is not running on this machine"))
        << r.err;
  }
}

}  // namespace
