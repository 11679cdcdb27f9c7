// Windows self-update file replacement: a running executable cannot be overwritten or
// deleted, but it can be renamed, so the running file is moved aside to ".<name>.old".
#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/win/win_error.h"

namespace platform {

namespace {

struct FileParts {
  std::string dir;   // with the trailing separator, or empty
  std::string name;  // the file name alone
};

FileParts SplitPath(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return {"", path};
  return {path.substr(0, sep + 1), path.substr(sep + 1)};
}

// Writes `data` whole to a new file and flushes it to disk.
Err WriteWholeFile(const std::string& path, const std::string& data) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return MakeErr(LastErrorText("create " + path));
  Err err;
  size_t done = 0;
  while (!err && done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + done, chunk, &written, nullptr) || written == 0)
      err = MakeErr(LastErrorText("write " + path));
    done += written;
  }
  if (!err && !FlushFileBuffers(h)) err = MakeErr(LastErrorText("flush " + path));
  if (!CloseHandle(h) && !err) err = MakeErr(LastErrorText("close " + path));
  if (err) DeleteFileA(path.c_str());
  return err;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

Err MoveReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    return MakeErr(LastErrorText("move " + from + " to " + to));
  return std::nullopt;
}

}  // namespace

Err ReplaceExecutable(const std::string& target, const std::string& image) {
  return ReplaceExecutable(target, image, MoveReplacing);
}

Err ReplaceExecutable(const std::string& target, const std::string& image, const MoveFileFn& installMove) {
  const FileParts parts = SplitPath(target);
  if (parts.name.empty()) return MakeErr("no file name in " + target);
  const DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return MakeErr(LastErrorText("stat " + target));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return MakeErr(target + " is not a regular file");
  const std::string newPath = parts.dir + "." + parts.name + ".new";
  const std::string oldPath = parts.dir + "." + parts.name + ".old";

  if (Err err = WriteWholeFile(newPath, image)) return err;

  // Left by an earlier update; a hidden one may still be in use, then the move below fails.
  if (Exists(oldPath)) {
    SetFileAttributesA(oldPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(oldPath.c_str());
  }
  if (Err err = MoveReplacing(target, oldPath)) {
    DeleteFileA(newPath.c_str());
    return err;
  }
  if (Err err = installMove(newPath, target)) {
    if (Err back = MoveReplacing(oldPath, target))
      return MakeErr(err->text + "; putting the old file back failed: " + back->text);
    DeleteFileA(newPath.c_str());
    return err;
  }
  // The running image usually cannot be deleted yet: hide it until the next update.
  if (!DeleteFileA(oldPath.c_str())) SetFileAttributesA(oldPath.c_str(), FILE_ATTRIBUTE_HIDDEN);
  return std::nullopt;
}

}  // namespace platform
