#include "internal/platform/fs/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace {

namespace fs = platform::fs;
using testsupport::DirEntries;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr uid_t kOtherUid = 65534;  // nobody
constexpr gid_t kOtherGid = 65534;  // nogroup

// lstat describes the entry itself and does not follow a symbolic link. If it fails, the test is
// marked as failed and goes on with a zeroed struct.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs body in a child process and returns what it wrote to the pipe it is given.
template <class F>
std::string inChild(F body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = body();
    (void)fs::WriteAll(fds[1], out, "pipe");
    // Leaves without running destructors or exit handlers, and without returning into the rest of
    // the test, all of which belong to the parent.
    _exit(0);
  }
  // The parent must drop its own copy of the write end, or the read loop below would never see the
  // end of the data.
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Comes after the pipe is drained: a child with more output than the pipe holds would block in
  // its write and never exit.
  waitpid(pid, nullptr, 0);
  return out;
}

// Paths are resolved as text, without looking at the disk: "a/b/../c/r.json" loses its last
// element, then "b/.." cancels out, leaving "a/c". A ".." at the root disappears, while leading
// ones in a relative path stay.
TEST(FsPathTest, CleanDirAndJoin) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"routes.json", "."},
      {"./routes.json", "."},
      {"a/b/../c/r.json", "a/c"},
      {"/r.json", "/"},
      {"//x//y/./r.json", "/x/y"},
      {"../../r.json", "../.."},
      {"/../r.json", "/"},
      {"a/", "a"},
      {"", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::DirOf(c.path), c.dir) << c.path;
  }
  // Join adds a slash only where the directory does not already end in one.
  EXPECT_EQ(fs::Join("/", "x"), "/x");
  EXPECT_EQ(fs::Join("a", "x"), "a/x");
  EXPECT_EQ(fs::Join("a/", "x"), "a/x");
}

TEST(FsReadTest, WholeFileMissingAndDirectory) {
  TempDir dir;
  std::string big(100000, 'x');
  // A zero byte in the middle shows that the content is not cut off as a C string would be.
  big[54321] = '\0';
  WriteFile(dir.File("big"), big);
  auto text = fs::ReadFile(dir.File("big"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, big);

  auto missing = fs::ReadFile(dir.File("none/x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::Is(missing.error(), fs::ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir.File("none/x") + ": no such file or directory");

  // "big" is a regular file, so the path fails for another reason than a missing entry, and
  // callers can tell the two apart.
  auto through = fs::ReadFile(dir.File("big/x"));
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(platform::Is(through.error(), fs::ErrNotDir));
  EXPECT_FALSE(platform::Is(through.error(), fs::ErrNotExist));

  // A directory can be opened for reading; it is the read that fails, which is why the message
  // begins with "read" and not "open".
  auto isDir = fs::ReadFile(dir.Path());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().Message(), "read " + dir.Path() + ": is a directory");
}

TEST(FsWriteAllTest, LargeWriteThroughAPipeAndBrokenPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // One MiB is more than a pipe holds by default, so WriteAll cannot finish without a reader
  // working at the same time.
  std::string data(1 << 20, 'a');
  // Puts changing digits among the identical letters, '0' at 0, '3' at 4093, '6' at 8186, so that
  // lost or swapped blocks show up in the comparison.
  for (std::size_t i = 0; i < data.size(); i += 4093) {
    data[i] = static_cast<char>('0' + i % 10);
  }
  std::string got;
  std::thread reader([&] {
    char buf[3000];  // smaller than the pipe: the writer sees short writes
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
  });
  platform::Error err = fs::WriteAll(fds[1], data, "pipe");
  // Gives the reader its end of file; joining before this would wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, data);

  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // By default SIGPIPE would kill the process; ignored, it lets the write return an error that can
  // be checked.
  auto old = signal(SIGPIPE, SIG_IGN);
  err = fs::WriteAll(fds[1], "x", "closed pipe");
  signal(SIGPIPE, old);
  close(fds[1]);
  EXPECT_EQ(err.Message(), "write closed pipe: broken pipe");
}

// A mode given only at creation would be cut down by the umask: 0640 becomes 0600 under 0077 and 0
// under 0777. All three passes must end with 0640.
TEST(FsReplaceTest, ExactModeWhateverTheUmaskAndNoTemporaryFileLeft) {
  TempDir dir;
  std::string path = dir.File("data.json");
  const fs::ReplaceOptions opts{.tempPrefix = ".data-", .tempSuffix = ".tmp", .mode = 0640};
  for (mode_t mask : {0000, 0077, 0777}) {
    mode_t old = umask(mask);
    std::string content = "content with umask " + std::to_string(mask);
    auto failure = fs::ReplaceFile(path, content, opts);
    // The umask applies to the whole process, so it is restored before an assertion can leave the
    // test.
    umask(old);
    ASSERT_FALSE(failure) << failure.cause.Message();
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"data.json"});
  }
}

// What no reader of the file can see: the data reaches the disk before the
// rename, and the directory entry after it. Every flush the replacement asks
// for is recorded, at the call, with what the descriptor names and what the
// file and the path hold then.
TEST(FsReplaceTest, FlushesTheFileBeforeTheRenameAndTheDirectoryAfter) {
  TempDir dir;
  const std::string path = dir.File("data.json");
  const std::string realDir = std::filesystem::canonical(dir.Path());
  struct Flush {
    std::string target;       // what the descriptor names
    std::string targetHolds;  // a file's content at the flush
    std::string pathHolds;    // the content at path at the flush
  };
  std::vector<Flush> seen;
  fs::ReplaceOptions opts{.tempPrefix = ".data-"};
  opts.sync = [&](int fd) {
    const std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    seen.push_back(
        {target, std::filesystem::is_regular_file(target) ? ReadFile(target) : "", ReadFile(path)});
    return ::fsync(fd);
  };
  std::string before;  // no file yet, then the first content
  for (const char* content : {"first", "second"}) {
    SCOPED_TRACE(content);
    seen.clear();
    auto failure = fs::ReplaceFile(path, content, opts);
    ASSERT_FALSE(failure) << failure.cause.Message();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].target.starts_with(realDir + "/.data-")) << seen[0].target;
    EXPECT_EQ(seen[0].targetHolds, content);
    EXPECT_EQ(seen[0].pathHolds, before);
    EXPECT_EQ(seen[1].target, realDir);
    EXPECT_EQ(seen[1].pathHolds, content);
    EXPECT_EQ(ReadFile(path), content);
    before = content;
  }
}

// A flush that fails: the temporary file's ends the replacement before the
// rename, the directory's after it, with the new content in place.
TEST(FsReplaceTest, FailedFlushes) {
  TempDir dir;
  const std::string path = dir.File("data");
  WriteFile(path, "old");
  auto failingFor = [](mode_t type) {
    return [type](int fd) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    };
  };
  fs::ReplaceOptions opts;
  opts.sync = failingFor(S_IFREG);
  auto file = fs::ReplaceFile(path, "new", opts);
  EXPECT_EQ(file.step, fs::ReplaceStep::kSync);
  EXPECT_TRUE(file.cause.Message().starts_with("sync " + dir.Path() + "/.tmp-")) << file.cause.Message();
  EXPECT_TRUE(file.cause.Message().ends_with(".tmp: input/output error")) << file.cause.Message();
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"data"});

  opts.sync = failingFor(S_IFDIR);
  auto directory = fs::ReplaceFile(path, "new", opts);
  EXPECT_EQ(directory.step, fs::ReplaceStep::kSyncDir);
  EXPECT_EQ(directory.cause.Message(), "sync " + dir.Path() + ": input/output error");
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"data"});
}

TEST(FsReplaceTest, FailuresNameTheStepAndRemoveTheTemporaryFile) {
  TempDir dir;
  auto missing = fs::ReplaceFile(dir.File("none/data"), "x", {});
  // With no directory to hold the temporary file, the replacement fails at its first step.
  EXPECT_EQ(missing.step, fs::ReplaceStep::kCreateTemp);
  EXPECT_TRUE(platform::Is(missing.cause, fs::ErrNotExist));
  EXPECT_TRUE(missing.cause.Message().starts_with("open " + dir.File("none/.tmp-")))
      << missing.cause.Message();

  // A non-empty directory cannot be renamed over.
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
  WriteFile(dir.File("sub/keep"), "k");
  // By the time the rename fails, the temporary file has been written, so it has to be removed
  // again.
  auto rename = fs::ReplaceFile(dir.File("sub"), "x", {});
  EXPECT_EQ(rename.step, fs::ReplaceStep::kRename);
  EXPECT_TRUE(rename.cause.Message().starts_with("rename " + dir.Path() + "/.tmp-"))
      << rename.cause.Message();
  EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"sub"});

  // A file size limit below the content makes the write fail.
  WriteFile(dir.File("data"), "old");
  // Runs in a child because the limit would also hit later writes in this process, and without
  // privileges a lowered hard limit cannot be raised again.
  std::string msg = inChild([&] {
    // The signal's default action ends the process; ignored, the write fails with "file too large"
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    // The content is 22 bytes long, so it cannot fit into the four allowed. The limit applies to
    // files and not to the pipe that carries the result back.
    rlimit lim{4, 4};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto f = fs::ReplaceFile(dir.File("data"), "longer than four bytes", {});
    return std::to_string(static_cast<int>(f.step)) + " " + f.cause.Message();
  });
  EXPECT_TRUE(msg.starts_with(std::to_string(static_cast<int>(fs::ReplaceStep::kWrite)) + " write " +
                              dir.Path() + "/.tmp-"))
      << msg;
  EXPECT_TRUE(msg.ends_with(".tmp: file too large")) << msg;
  // The failure came before the rename, so the old content is untouched.
  EXPECT_EQ(ReadFile(dir.File("data")), "old");
  EXPECT_EQ(DirEntries(dir.Path()), (std::vector<std::string>{"data", "sub"}));
}

// Root replacing a file in another user's directory leaves the file with that
// user: the old file's owner and group, or the directory's for a new file.
// A user who may not give files away keeps them as their own, without error.
TEST(FsReplaceTest, OwnerAndGroupAreKept) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  TempDir dir(TempDir::Reach::kAnyUser);
  ASSERT_EQ(chown(dir.Path().c_str(), kOtherUid, kOtherGid), 0);
  std::string path = dir.File("data");

  ASSERT_FALSE(fs::ReplaceFile(path, "first", {}));
  struct stat st = statOf(path);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_gid, kOtherGid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing file's owner wins over the directory's.
  ASSERT_EQ(chown(path.c_str(), kOtherUid, 0), 0);
  ASSERT_FALSE(fs::ReplaceFile(path, "second", {}));
  st = statOf(path);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path), "second");

  // As the directory's owner, replacing a file that root owns: the new file
  // stays with its creator.
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  std::string msg = inChild([&] {
    if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) {
      return std::string("setuid failed");
    }
    auto f = fs::ReplaceFile(path, "third", {});
    return f ? f.cause.Message() : std::string("ok");
  });
  EXPECT_EQ(msg, "ok");
  st = statOf(path);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_gid, kOtherGid);
  EXPECT_EQ(ReadFile(path), "third");
  EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"data"});
}

TEST(FsDirLockTest, ExcludesOtherProcessesAndReportsMissingDirectories) {
  TempDir dir;
  WriteFile(dir.File("file"), "");
  auto missing = fs::DirLock::Acquire(dir.File("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::Is(missing.error(), fs::ErrNotExist));
  auto notDir = fs::DirLock::Acquire(dir.File("file"));
  ASSERT_FALSE(notDir.has_value());
  EXPECT_TRUE(platform::Is(notDir.error(), fs::ErrNotDir));

  auto tryLock = [&] {
    return inChild([&] {
      // Opens the directory anew because flock belongs to the open file description: a descriptor
      // inherited through fork would share the parent's lock and not compete with it.
      int fd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
      // LOCK_NB returns at once; a blocking call would hang, as the parent waits for this child
      // while holding the lock. A lock gained here ends with the child.
      return std::string(flock(fd, LOCK_EX | LOCK_NB) == 0 ? "free" : "held");
    });
  };
  {
    auto lock = fs::DirLock::Acquire(dir.Path());
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    EXPECT_EQ(tryLock(), "held");
  }
  // Leaving the block destroyed the DirLock, and that alone must release the directory.
  EXPECT_EQ(tryLock(), "free");
}

}  // namespace
