#pragma once
// File plumbing on POSIX descriptors: an owned descriptor, whole-file reads
// and writes, the atomic replacement of a file, and a cross-process lock on
// a directory.
//
// Errors read "<call> <path>: <reason>" with the reason in lower case (for
// example "open /etc/x: permission denied"); a missing path wraps
// ErrNotExist, so callers can tell it apart with platform::Is.
// Thread safety: the functions keep no state; a File or DirLock belongs to
// one thread at a time.

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.hpp"

namespace platform::fs {

// Wrapped by every error about a path that does not exist (ENOENT), and
// by every error about a path through something that is not a directory
// (ENOTDIR).
inline const Error ErrNotExist = Error::New("no such file or directory");
inline const Error ErrNotDir = Error::New("not a directory");

// "op target: reason" for the errno value err.
Error SysError(std::string_view op, std::string_view target, int err);

// An open descriptor, closed when the File goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() noexcept;
  // Closes now, reporting close(2)'s failure as "close <name>: <reason>".
  Error Close(std::string_view name);

 private:
  int fd_ = -1;
};

// Lexical clean-up of a slash-separated path: no empty or "." elements, ".."
// resolved where it can be; "." for nothing.
std::string CleanPath(std::string_view path);
// The directory part of path: everything before its last element, cleaned.
std::string DirOf(std::string_view path);
// dir and name joined by one slash.
std::string Join(std::string_view dir, std::string_view name);

// Writes all of data to fd, retrying short and interrupted writes. A write
// that takes nothing fails as "write <name>: short write".
Error WriteAll(int fd, std::string_view data, std::string_view name);

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// The steps of ReplaceFile; callers name a failed step in their own words.
enum class ReplaceStep { kNone, kCreateTemp, kChmod, kChown, kWrite, kSync, kClose, kRename, kSyncDir };

// How ReplaceFile names its temporary file and which mode the result has.
struct ReplaceOptions {
  std::string tempPrefix = ".tmp-";  // the temporary file is <dir>/<prefix><number><suffix>
  std::string tempSuffix = ".tmp";
  mode_t mode = 0600;  // exactly, whatever the umask
  // Every flush to disk goes through this call (fsync(2)'s contract): that
  // of the temporary file before the rename and that of the directory after
  // it. A test puts its own in front of fsync to see what no reader of the
  // file can, or to make a flush fail.
  std::function<int(int fd)> sync = ::fsync;
};

struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::kNone;
  Error cause;
  explicit operator bool() const noexcept { return step != ReplaceStep::kNone; }
};

// Replaces the file at path with data so that readers see the old or the new
// content, never a mixture, and a completed call survives a crash: a new
// temporary file in the same directory gets the mode, the owner and group of
// the file it replaces (of the directory when there is none yet; left as
// created when the process may not set them), the data, a flush to disk, and
// is renamed over path; then the directory is flushed. The temporary file is
// removed on every failure before the rename. A failed directory flush comes
// after the rename: the new content is in place then.
ReplaceFailure ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options);

// Removes from dir the temporary files ReplaceFile with these options names
// (<prefix><decimal number><suffix>, regular files only), which a writer
// that died before its rename leaves behind. Only for a caller that knows no
// live writer owns one: it holds the lock every writer in dir takes. Removes
// what it can; returns the first failure ("open <dir>: ..." or
// "remove <file>: ...").
Error RemoveTemporaryFiles(const std::string& dir, const ReplaceOptions& options);

// An exclusive flock(2) on a directory, held until the DirLock goes away.
class DirLock {
 public:
  // Blocks until the lock is held. Failures read "open <dir>: ..." (a
  // missing directory wraps ErrNotExist or ErrNotDir) or "flock <dir>: ...".
  static Result<DirLock> Acquire(const std::string& dir);

 private:
  explicit DirLock(File f) : file_(std::move(f)) {}
  File file_;
};

}  // namespace platform::fs
