// Windows error texts for the platform code: the system's message for an error code.
#pragma once
#include <windows.h>

#include <string>

namespace platform {

// The system message for `code` (trailing blanks and newline removed), or "error N".
inline std::string WinErrorText(DWORD code) {
  char* buf = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf ? std::string(buf, n) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// "<what>: <system message of GetLastError()>".
inline std::string LastErrorText(const std::string& what) {
  return what + ": " + WinErrorText(GetLastError());
}

}  // namespace platform
