// POSIX self-update file replacement: write the new image beside the target, swap the
// files by renames, put the old file back when the swap fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace platform {

namespace {

std::string SysErr(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes `image` whole to `path` with the given mode and flushes it to disk.
Err WriteWhole(const std::string& path, const std::string& image, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) return MakeErr(SysErr("create", path));
  if (::fchmod(fd.Get(), mode) != 0) return MakeErr(SysErr("chmod", path));  // umask must not narrow it
  for (size_t done = 0; done < image.size();) {
    const ssize_t n = ::write(fd.Get(), image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MakeErr(SysErr("write", path));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.Get()) != 0) return MakeErr(SysErr("sync", path));
  if (::close(fd.Release()) != 0) return MakeErr(SysErr("close", path));
  return std::nullopt;
}

// Makes the renames in `dir` durable; a failure here does not undo them.
void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() >= 0) (void)::fsync(fd.Get());
}

Err RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return MakeErr(SysErr("rename " + from + " to", to));
  return std::nullopt;
}

}  // namespace

Err ReplaceExecutable(const std::string& target, const std::string& image) {
  return ReplaceExecutable(target, image, RenameFile);
}

Err ReplaceExecutable(const std::string& target, const std::string& image, const MoveFileFn& installMove) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return MakeErr("no file name in " + target);
  const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string newPath = prefix + "." + name + ".new";
  const std::string oldPath = prefix + "." + name + ".old";

  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return MakeErr(SysErr("stat", target));
  if (!S_ISREG(st.st_mode)) return MakeErr(target + " is not a regular file");

  if (Err e = WriteWhole(newPath, image, st.st_mode & 07777)) {
    ::unlink(newPath.c_str());
    return e;
  }
  if (::unlink(oldPath.c_str()) != 0 && errno != ENOENT) {
    Err e = MakeErr(SysErr("remove", oldPath));
    ::unlink(newPath.c_str());
    return e;
  }
  if (Err e = RenameFile(target, oldPath)) {
    ::unlink(newPath.c_str());
    return e;
  }
  if (Err e = installMove(newPath, target)) {
    if (Err back = RenameFile(oldPath, target))
      return MakeErr(e->text + "; putting the old file back failed: " + back->text);
    ::unlink(newPath.c_str());
    SyncDir(dir);
    return e;
  }
  SyncDir(dir);
  // The running program keeps its open image; the name can go. Left over if this fails,
  // the next update removes it.
  ::unlink(oldPath.c_str());
  return std::nullopt;
}

}  // namespace platform
