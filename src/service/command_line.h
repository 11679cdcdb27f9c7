// The command line: the options bind, port and config, then an optional command.
#pragma once
#include <string>
#include <vector>

struct CommandLine {
  std::string bind;
  std::string port;
  std::string config;
  std::string command;  // first argument after the options; empty when none
};

enum class ParseOutcome { Ok, Error };

// Parses args (without the program name). On an undefined option, a missing value or
// a help request, `message` holds the parser's message followed by the usage listing.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message);
std::string UsageText(const std::string& program);
