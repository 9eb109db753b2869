// A library preloaded into a process under test that records its fsync and
// rename calls as they happen, then makes them: one line each, appended to
// the file named by AGENT_TEST_SYSCALL_LOG (nothing is recorded without it):
//   fsync <path of the descriptor> <its size>
//   rename <from> <to>
// Only the system calls themselves are seen: a flush that never reaches
// fsync leaves no line, whatever the caller reports.
//
// Thread safety: each call appends its line with one write(2) to a file
// opened with O_APPEND.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void record(const char* line, std::size_t n) {
  const char* log = std::getenv("AGENT_TEST_SYSCALL_LOG");
  if (log == nullptr) {
    return;
  }
  int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  (void)!::write(fd, line, n);
  ::close(fd);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  path[n < 0 ? 0 : n] = '\0';
  struct stat st {};
  long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  char line[4200];
  int len = std::snprintf(line, sizeof line, "fsync %s %lld\n", path, size);
  record(line, static_cast<std::size_t>(len));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  char line[8300];
  int len = std::snprintf(line, sizeof line, "rename %s %s\n", from, to);
  record(line, static_cast<std::size_t>(len));
  return real(from, to);
}
