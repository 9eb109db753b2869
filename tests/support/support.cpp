#include "support/support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(Reach reach) {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  if (reach == Reach::kAnyUser && !FirstPrivateDir(base).empty()) {
    base = "/tmp";
  }
  std::string tmpl = (base / "agent-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
  if (reach == Reach::kAnyUser) {
    if (chmod(path_.c_str(), 0755) != 0) {
      throw std::runtime_error("chmod " + path_ + " failed");
    }
    if (std::string dir = FirstPrivateDir(path_); !dir.empty()) {
      throw std::runtime_error("not every user may search " + dir + ", on the way to " + path_);
    }
  }
}

TempDir::~TempDir() {
  // Passing ec keeps filesystem errors from being thrown out of the destructor; an error ends the
  // walk, but removal is still attempted.
  std::error_code ec;
  // Restore write permission on anything a test made read-only, then remove.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string FirstPrivateDir(const std::string& path) {
  std::filesystem::path whole = std::filesystem::absolute(path);
  std::filesystem::path dir;
  for (const auto& part : whole) {
    dir /= part;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return dir.string();
    }
  }
  return "";
}

void Event::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Event::WaitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return set_; });
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.push_back(n);
      }
    }
    closedir(d);
  }
  // readdir promises no order, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // Zero means end of file, which a pipe reports only once every write end is closed.
    if (n <= 0) {
      break;
    }
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}
}  // namespace

RunResult RunAgent(const std::vector<std::string>& args, const std::string& cwd) {
  int outp[2], errp[2];
  if (pipe(outp) != 0 || pipe(errp) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    close(outp[0]);
    close(errp[0]);
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    std::vector<char*> argv;
    std::string bin = AGENT_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its own write ends, or drain would never see end of file.
  close(outp[1]);
  close(errp[1]);
  RunResult r;
  // Read stderr on a second pass is fine for small outputs; read both fully.
  r.out = drain(outp[0]);
  r.err = drain(errp[0]);
  close(outp[0]);
  close(errp[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // Death by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::vector<Cut> CutsOf(std::string_view in, int randomRounds) {
  std::vector<Cut> cuts;
  for (std::size_t at = 0; at <= in.size(); ++at) {
    cuts.push_back({"split at " + std::to_string(at), {in.substr(0, at), in.substr(at)}});
  }
  Cut bytes{"byte by byte", {}};
  for (std::size_t i = 0; i < in.size(); ++i) {
    bytes.pieces.push_back(in.substr(i, 1));
  }
  cuts.push_back(std::move(bytes));
  std::mt19937 rng(static_cast<unsigned>(in.size()));
  for (int round = 0; round < randomRounds; ++round) {
    Cut random{"random pieces", {}};
    for (std::size_t at = 0; at < in.size();) {
      const std::size_t n = std::min<std::size_t>(in.size() - at, 1 + rng() % 24);
      random.pieces.push_back(in.substr(at, n));
      at += n;
    }
    cuts.push_back(std::move(random));
  }
  return cuts;
}

}  // namespace testsupport
