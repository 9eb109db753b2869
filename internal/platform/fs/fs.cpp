/*
 * Replaces a file as a whole: the new content goes to a temporary file in the same directory,
 * which is flushed, closed and renamed over the target before the directory is flushed too. A
 * failure before the rename leaves the old file as it was. RemoveTemporaryFiles clears leftovers,
 * which it knows by the prefix, digits and suffix that createTemp writes, so both need the same
 * options. File closes its descriptor on early returns, and DirLock lets cooperating processes
 * take turns in a directory.
 */
#include "internal/platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "internal/platform/defer/defer.hpp"

namespace platform::fs {
namespace {

std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// The name of a temporary file: <prefix><decimal number><suffix>, the
// number written as digits (and "*" in a message about any of them).
std::string tempName(const ReplaceOptions& o, std::string_view number) {
  std::string name = o.tempPrefix;
  name.append(number).append(o.tempSuffix);
  return name;
}

// The size test demands at least one byte between prefix and suffix and keeps the two from
// overlapping: with prefix "ab" and suffix "bc", the name "abc" is refused though it starts and
// ends right.
bool isTempName(const ReplaceOptions& o, std::string_view name) {
  if (name.size() <= o.tempPrefix.size() + o.tempSuffix.size() || !name.starts_with(o.tempPrefix) ||
      !name.ends_with(o.tempSuffix)) {
    return false;
  }
  name.remove_prefix(o.tempPrefix.size());
  name.remove_suffix(o.tempSuffix.size());
  return std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

struct Temp {
  File file;
  std::string name;
};

// A new file of its own under dir: O_EXCL with random names until one is free.
Result<Temp> createTemp(const std::string& dir, const ReplaceOptions& o) {
  std::string name;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = Join(dir, tempName(o, std::to_string(randomNumber())));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, o.mode);
    if (fd >= 0) {
      return Temp{File(fd), std::move(name)};
    }
    // Only a taken name is worth another try; a missing directory or lacking rights would fail the
    // same way again.
    if (errno != EEXIST) {
      return Fail(SysError("open", name, errno));
    }
  }
  return Fail(SysError("createtemp", Join(dir, tempName(o, "*")), EEXIST));
}

// Gives the temporary file the owner and group of the file it replaces, or
// of the directory for a first file, so that a change made by root leaves
// the file readable by the user who owns it. Without the right to do so
// (EPERM) the file keeps its creator as owner.
Error keepOwner(const Temp& t, const std::string& path, const std::string& dir) {
  struct stat want {};
  // lstat looks at a symbolic link itself, since the rename replaces the link and not what it
  // points to. When no owner can be learned, the file keeps its own and the replacement goes on.
  if (::lstat(path.c_str(), &want) != 0) {
    if (errno != ENOENT || ::stat(dir.c_str(), &want) != 0) {
      return {};
    }
  }
  struct stat have {};
  if (::fstat(t.file.Get(), &have) != 0) {
    return SysError("stat", t.name, errno);
  }
  if (have.st_uid == want.st_uid && have.st_gid == want.st_gid) {
    return {};
  }
  if (::fchown(t.file.Get(), want.st_uid, want.st_gid) != 0 && errno != EPERM) {
    return SysError("chown", t.name, errno);
  }
  return {};
}

Error syncDir(const std::string& dir, const ReplaceOptions& o) {
  File d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.Valid()) {
    return SysError("open", dir, errno);
  }
  if (o.sync(d.Get()) != 0) {
    return SysError("sync", dir, errno);
  }
  return {};
}

}  // namespace

// ENOENT and ENOTDIR wrap sentinels that Is() can find; other codes give a flat error, which
// callers can't tell apart by identity.
Error SysError(std::string_view op, std::string_view target, int err) {
  std::string prefix;
  prefix.append(op).append(" ").append(target);
  if (err == ENOENT) {
    return Error::Wrap(prefix, ErrNotExist);
  }
  if (err == ENOTDIR) {
    return Error::Wrap(prefix, ErrNotDir);
  }
  return ErrnoError(prefix, err);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; the self-move test keeps this
    // from closing the one to be kept.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.Release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int File::Release() noexcept { return std::exchange(fd_, -1); }

Error File::Close(std::string_view name) {
  // Released first, so that the destructor can't close the same number again after another open
  // has reused it.
  int fd = Release();
  // close(2) releases the descriptor even when it reports an error: no retry.
  if (fd >= 0 && ::close(fd) != 0) {
    return SysError("close", name, errno);
  }
  return {};
}

// Works on the text alone and asks the file system nothing. "/a/./b/../c" gives "/a/c", "../x"
// stays as it is, "/.." gives "/" and empty text gives ".".
std::string CleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) {
      j = p.size();
    }
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the piece so that "/f" gives "/"; a bare "f" gives ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') {
    out += '/';
  }
  out.append(name);
  return out;
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return SysError("write", name, errno);
    }
    // Counted as a failure, since a loop that makes no progress might never end.
    if (n == 0) {
      return Error::New("write " + std::string(name) + ": short write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) {
    return Fail(SysError("open", path, errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) {
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

ReplaceFailure ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  const std::string dir = DirOf(path);
  auto temp = createTemp(dir, options);
  if (!temp) {
    return {ReplaceStep::kCreateTemp, temp.error()};
  }
  // After the rename the name is gone and the unlink a no-op.
  Defer removeTemp([&] { ::unlink(temp->name.c_str()); });
  const int fd = temp->file.Get();
  const std::string& name = temp->name;

  // The creation mode is filtered by the umask.
  if (::fchmod(fd, options.mode) != 0) {
    return {ReplaceStep::kChmod, SysError("chmod", name, errno)};
  }
  if (Error err = keepOwner(*temp, path, dir)) {
    return {ReplaceStep::kChown, err};
  }
  if (Error err = WriteAll(fd, data, name)) {
    return {ReplaceStep::kWrite, err};
  }
  // Flushed before the rename, so that after a crash the name doesn't lead to content that never
  // reached the disk.
  if (options.sync(fd) != 0) {
    return {ReplaceStep::kSync, SysError("sync", name, errno)};
  }
  if (Error err = temp->file.Close(name)) {
    return {ReplaceStep::kClose, err};
  }
  if (::rename(name.c_str(), path.c_str()) != 0) {
    return {ReplaceStep::kRename, SysError("rename", name + " " + path, errno)};
  }
  removeTemp.Dismiss();
  // The new content is in place, but until the directory is flushed a crash
  // could bring the old entry back.
  if (Error err = syncDir(dir, options)) {
    // Unlike the earlier failures, this one is reported when path already holds the new data.
    return {ReplaceStep::kSyncDir, err};
  }
  return {};
}

// Goes on after a failed removal and returns the first error. A temporary that a running
// ReplaceFile still needs matches too, and losing it makes that rename fail, so no writer may be
// at work in dir meanwhile.
Error RemoveTemporaryFiles(const std::string& dir, const ReplaceOptions& options) {
  File d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.Valid()) {
    return SysError("open", dir, errno);
  }
  DIR* entries = ::fdopendir(d.Get());
  if (entries == nullptr) {
    return SysError("open", dir, errno);
  }
  d.Release();  // closedir closes it
  Defer closeEntries([entries] { ::closedir(entries); });
  Error first;
  while (const dirent* e = ::readdir(entries)) {
    struct stat st {};
    // A symbolic link or directory with a fitting name is left alone.
    if (!isTempName(options, e->d_name) ||
        ::fstatat(::dirfd(entries), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(::dirfd(entries), e->d_name, 0) != 0 && errno != ENOENT && !first) {
      first = SysError("remove", Join(dir, e->d_name), errno);
    }
  }
  return first;
}

// Blocks until the lock is free. flock ties the lock to this open descriptor, so it lasts while
// the File moved into the result stays open, and a second Acquire on dir in the same process waits
// as well. It is advisory and holds back only those who also take it.
Result<DirLock> DirLock::Acquire(const std::string& dir) {
  File f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.Valid()) {
    return Fail(SysError("open", dir, errno));
  }
  while (::flock(f.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return Fail(SysError("flock", dir, errno));
    }
  }
  return DirLock(std::move(f));
}

}  // namespace platform::fs
