// Whole log lines on standard error: written at once, or held by a thread that batches
// them and written together with one call.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Writes `lines` (whole lines, each ending in a newline) on standard error. In a thread
// that holds a StderrLineBatch they wait in its batch instead, unless `urgent` (an error
// line: the batch goes out at once, with it last). A line that cannot be written is
// dropped; the next write tries again.
void WriteStderrLines(std::string_view lines, bool urgent = false);

// While it exists, the calling thread's lines wait until Flush (an event loop flushes
// after every handler, so that the lines of one request cost one write). The batch goes
// out at its end and whenever it reaches kMaxHeldBytes.
class StderrLineBatch {
 public:
  static constexpr std::size_t kMaxHeldBytes = 64 * 1024;
  StderrLineBatch();
  ~StderrLineBatch();
  StderrLineBatch(const StderrLineBatch&) = delete;
  StderrLineBatch& operator=(const StderrLineBatch&) = delete;
  void Flush();

 private:
  std::string held_;
  std::string* outer_;  // a batch this one is nested in, flushed when this one starts
};

}  // namespace platform
