#pragma once
// Helpers shared by the tests: temporary directories, running the built
// binary, an event one thread reports and others wait for, and the ways
// bytes can be cut into reads.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  // Who may reach the directory. kAnyUser is for a test that runs something
  // as another user: the directory is mode 0755 and every directory above it
  // may be searched by every user (the system's temporary folder, or /tmp
  // when that one is private), whereas the build tree may well sit below a
  // private directory (a clone in root's home or in a fresh mktemp -d folder).
  enum class Reach { kOwner, kAnyUser };
  explicit TempDir(Reach reach = Reach::kOwner);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// The first directory on the way to path (path included) that not every
// user may search, or "" when there is none.
std::string FirstPrivateDir(const std::string& path);
// The names in dir but "." and "..", sorted; none when it cannot be read.
std::vector<std::string> DirEntries(const std::string& dir);

// One way to cut bytes into the pieces reads could bring, and how it was cut.
struct Cut {
  std::string how;
  std::vector<std::string_view> pieces;
};
// in cut in two at every byte, byte by byte, and randomRounds times at
// random (pieces of 1 to 24 bytes, the same for the same in).
std::vector<Cut> CutsOf(std::string_view in, int randomRounds);

// Something that happens once, reported by one thread and awaited by any:
// a test waits on it rather than sleeping for long enough.
class Event {
 public:
  void Set();
  bool IsSet() const;
  // Whether it happened within limit.
  bool WaitFor(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the built agent with args (stdin closed), in cwd when given, and waits for it.
RunResult RunAgent(const std::vector<std::string>& args, const std::string& cwd = "");

}  // namespace testsupport
