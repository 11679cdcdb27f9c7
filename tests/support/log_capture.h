// Test support: what a piece of code writes on standard error, whole or as log lines.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Everything written on standard error while `body` ran, as written.
inline std::string CapturedStderr(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// The standard-error lines written while `body` ran, without the logger's date and time.
inline std::vector<std::string> LoggedLines(const std::function<void()>& body) {
  std::istringstream in(CapturedStderr(body));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 20 ? line.substr(20) : line);
  return lines;
}
