// Whole log lines on standard error, written at once or batched per thread.
#include "platform/stderr_lines.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::mutex& StderrMutex() {
  static std::mutex m;
  return m;
}

// The batch of a thread holding a StderrLineBatch, else null.
thread_local std::string* tHeld = nullptr;

void WriteNow(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(StderrMutex());
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0)
    std::clearerr(stderr);
}

void FlushHeld() {
  WriteNow(*tHeld);
  tHeld->clear();
}

}  // namespace

void WriteStderrLines(std::string_view lines, bool urgent) {
  if (tHeld == nullptr) {
    WriteNow(lines);
    return;
  }
  tHeld->append(lines);
  if (urgent || tHeld->size() >= StderrLineBatch::kMaxHeldBytes) FlushHeld();
}

StderrLineBatch::StderrLineBatch() : outer_(tHeld) {
  if (outer_ != nullptr) FlushHeld();
  tHeld = &held_;
}

StderrLineBatch::~StderrLineBatch() {
  Flush();
  tHeld = outer_;
}

void StderrLineBatch::Flush() {
  if (held_.empty()) return;
  WriteNow(held_);
  held_.clear();
}

}  // namespace platform
