// Test support: the log lines a piece of code writes on standard error.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The standard-error lines written while `body` ran, without the logger's date and time.
inline std::vector<std::string> LoggedLines(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  std::istringstream in(testing::internal::GetCapturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 20 ? line.substr(20) : line);
  return lines;
}
