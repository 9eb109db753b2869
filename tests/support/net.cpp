#include "support/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace testsupport {

namespace {

// Port 0 asks the kernel to pick a free port when the address is bound.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. After a
// timeout recv returns -1, which the readers here treat like the end of the stream. A zero time
// would mean waiting without limit.
void setReadTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string lower(std::string s) {
  for (auto& c : s) {
    // The cast matters because tolower is undefined for negative char values other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

// The socket is closed again before returning, so the port is not reserved and should be bound
// soon.
std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "bind a free port: " << std::strerror(errno);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

Listener::Listener(int backlog) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  auto a = loopback(0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_EQ(listen(fd, backlog), 0) << std::strerror(errno);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

Listener::~Listener() { close(fd); }

// Returns -1 if the connection fails; otherwise the caller must close the descriptor.
// Close-on-exec keeps an agent started later from inheriting the connection and holding it open.
int Dial(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  setReadTimeout(fd, 10s);
  return fd;
}

std::pair<int, int> TcpPair() {
  Listener l(1);
  const int a = Dial(l.port);
  const int b = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(a, 0) << std::strerror(errno);
  EXPECT_GE(b, 0) << std::strerror(errno);
  setReadTimeout(b, 10s);
  return {a, b};
}

bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Ends at a close, an error or the read timeout, and the caller cannot tell which.
std::string ReadAll(int fd) {
  std::string s;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// Reads one byte at a time so that nothing of the body is consumed, as there is no buffer to hand
// it on. A connection that ends early yields the partial head.
std::string ReadHead(int fd) {
  std::string s;
  char c;
  while (s.size() < 4 || s.compare(s.size() - 4, 4, "\r\n\r\n") != 0) {
    if (recv(fd, &c, 1, 0) != 1) {
      break;
    }
    s.push_back(c);
  }
  return s;
}

std::string ReadN(int fd, std::size_t n) {
  std::string s;
  char buf[16384];
  while (s.size() < n) {
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
    if (got <= 0) {
      break;
    }
    s.append(buf, static_cast<std::size_t>(got));
  }
  return s;
}

namespace {
std::string readLine(int fd) {
  std::string s;
  char c;
  while (s.size() < 2 || s.compare(s.size() - 2, 2, "\r\n") != 0) {
    if (recv(fd, &c, 1, 0) != 1) {
      break;
    }
    s.push_back(c);
  }
  return s;
}
}  // namespace

// Returns one whole response as raw bytes, with any interim heads before it and the chunk framing
// left in. It finds the end from the framing, so it also works on connections that stay open.
std::string ReadResponse(int fd, bool headRequest) {
  std::string out;
  for (;;) {
    std::string head = ReadHead(fd);
    out += head;
    // "HTTP/1.1 200" has 12 characters with the status at offset 9; anything shorter means the
    // connection ended.
    if (head.size() < 12) {
      return out;
    }
    int status = std::atoi(head.substr(9, 3).c_str());
    // An interim 1xx head is followed by another head. 101 is final, because the protocol changes
    // after it.
    if (status >= 100 && status < 200 && status != 101) {
      continue;
    }
    // These responses have no body even if they carry a Content-Length; trying to read one would
    // block until the timeout.
    if (headRequest || status == 204 || status == 304 || status == 101) {
      return out;
    }
    std::string te = lower(FieldOf(head, "Transfer-Encoding"));
    if (te.find("chunked") != std::string::npos) {
      for (;;) {
        std::string line = readLine(fd);
        out += line;
        if (line.empty()) {
          return out;
        }
        // Parsing stops at the first character that is not a hex digit, so "1a\r\n" gives 26 and a
        // chunk extension is ignored.
        std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          for (;;) {  // trailers until the blank line
            std::string t = readLine(fd);
            out += t;
            if (t == "\r\n" || t.empty()) {
              return out;
            }
          }
        }
        // The extra 2 covers the CRLF that follows the chunk data.
        out += ReadN(fd, size + 2);
      }
    }
    // Reached only without chunked coding, which therefore takes precedence over a length. With
    // neither, the body runs until the connection closes.
    if (HasField(head, "Content-Length")) {
      return out + ReadN(fd, std::stoul(FieldOf(head, "Content-Length")));
    }
    return out + ReadAll(fd);
  }
}

// The request should make the server close the connection, otherwise ReadAll waits for the read
// timeout. An empty string also stands for a failed connection.
std::string RoundTripRaw(std::uint16_t port, const std::string& request) {
  int fd = Dial(port);
  if (fd < 0) {
    return {};
  }
  SendAll(fd, request);
  std::string s = ReadAll(fd);
  close(fd);
  return s;
}

// Cuts at the first blank line, so after an interim response the result would begin with the next
// head.
std::string BodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

// The search runs on a lower-cased copy of equal length, so its offsets fit the original and the
// value keeps its case. The leading CRLF and the colon force a whole-name match: "Host" does not
// match "X-Host:". Of repeated fields the first one counts.
std::string FieldOf(const std::string& head, const std::string& name) {
  std::string lh = lower(head), key = "\r\n" + lower(name) + ":";
  auto p = lh.find(key);
  if (p == std::string::npos) {
    return {};
  }
  p += key.size();
  auto e = head.find("\r\n", p);
  std::string v = head.substr(p, e - p);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.erase(0, 1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
    v.pop_back();
  }
  return v;
}

// Tells an absent field from an empty one, for both of which FieldOf returns an empty string.
bool HasField(const std::string& head, const std::string& name) {
  return lower(head).find("\r\n" + lower(name) + ":") != std::string::npos;
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& cwd,
                           std::uint16_t waitPort, unsigned maxFiles)
    : AgentProcess(args, cwd, waitPort, AgentLaunch{.maxFiles = maxFiles}) {}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& cwd,
                           std::uint16_t waitPort, const AgentLaunch& launch) {
  const unsigned maxFiles = launch.maxFiles;
  const bool asOtherUser = launch.uid != static_cast<uid_t>(-1);
  std::string bin = AGENT_BINARY;
  if (asOtherUser) {
    binaryCopy_ = std::make_unique<TempDir>(TempDir::Reach::kAnyUser);
    const std::string copy = binaryCopy_->File("agent");
    std::filesystem::copy_file(bin, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    bin = copy;
  }
  static std::atomic<int> seq{0};
  auto base = std::filesystem::temp_directory_path() /
              ("agent-proc-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
  errPath_ = base.string() + ".err";
  outPath_ = base.string() + ".out";
  // The files are there from the start, for a wait on their changes.
  for (const std::string* path : {&errPath_, &outPath_}) {
    if (int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd >= 0) {
      close(fd);
    }
  }
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    int e = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int o = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    dup2(o, 1);
    // The agent's standard error says which step of the launch failed.
    auto fail = [](const std::string& what) {
      const int err = errno;
      std::string line = "test launch: " + what + ": " + std::strerror(err) + "\n";
      [[maybe_unused]] ssize_t n = write(2, line.data(), line.size());
      _exit(127);
    };
    if (maxFiles != 0) {
      rlimit lim{maxFiles, maxFiles};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        fail("setrlimit");
      }
    }
    if (launch.fd3 >= 0) {
      if (launch.fd3 == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(launch.fd3, 3) != 3) {
        fail("descriptor 3");
      }
    }
    if (!launch.passFds.empty()) {
      // Out of the way first: a source may sit where another goes.
      std::vector<int> high;
      for (int fd : launch.passFds) {
        high.push_back(fcntl(fd, F_DUPFD, 1000));
      }
      for (std::size_t i = 0; i < high.size(); ++i) {
        if (high[i] < 0 || dup2(high[i], 3 + static_cast<int>(i)) < 0) {
          _exit(127);
        }
        close(high[i]);
      }
    }
    for (const auto& [name, value] : launch.env) {
      std::string v = value;
      if (auto at = v.find("{pid}"); at != std::string::npos) {
        v.replace(at, 5, std::to_string(getpid()));
      }
      setenv(name.c_str(), v.c_str(), 1);
    }
    if (launch.gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(launch.gid) != 0)) {
      fail("setgid " + std::to_string(launch.gid));
    }
    if (asOtherUser && setuid(launch.uid) != 0) {
      fail("setuid " + std::to_string(launch.uid));
    }
    // After the change of user: the directory must be one the agent's user can reach.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      fail("chdir " + cwd);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv{bin.data()};
    for (auto& a : copy) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    fail("exec " + bin);
  }
  if (waitPort == 0) {
    return;
  }
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(waitPort);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) {
      return;
    }
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

AgentProcess::~AgentProcess() {
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Under the sanitizer builds the agent reports to its standard error and
  // may keep running; no test reads every line, so look here once for all.
  std::string err = Stderr();
  for (const char* mark :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    if (auto p = err.find(mark); p != std::string::npos) {
      ADD_FAILURE() << "sanitizer report from the agent:\n" << err.substr(p, 4000);
      break;
    }
  }
  std::error_code ec;
  std::filesystem::remove(errPath_, ec);
  std::filesystem::remove(outPath_, ec);
}

// After the child has been reaped its process id may belong to another process, so nothing is sent
// then.
void AgentProcess::Signal(int sig) {
  if (status_ < 0) {
    kill(pid_, sig);
  }
}

int AgentProcess::Wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) {
    return status_;
  }
  // The process's descriptor becomes readable when it exits.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) {
    ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    return -1;
  }
  pollfd pfd{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&pfd, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  close(pidfd);
  int st;
  if (ready <= 0 || waitpid(pid_, &st, WNOHANG) != pid_) {
    return -1;
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::string AgentProcess::Stderr() { return ReadFile(errPath_); }

bool AgentProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Woken by each write to the file and by the process's exit.
  const int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (changes < 0 || inotify_add_watch(changes, errPath_.c_str(), IN_MODIFY) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
  }
  const int ended = status_ < 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
  bool found = false;
  for (bool exited = status_ >= 0;;) {
    if (Stderr().find(text) != std::string::npos) {
      found = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (exited || left.count() <= 0) {
      break;
    }
    pollfd fds[2] = {{changes, POLLIN, 0}, {ended, POLLIN, 0}};
    if (poll(fds, ended >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      break;
    }
    char events[4096];
    while (read(changes, events, sizeof events) > 0) {
    }
    // Once it has exited, what it wrote is all there is: one more look.
    exited = (fds[1].revents & POLLIN) != 0;
  }
  if (ended >= 0) {
    close(ended);
  }
  if (changes >= 0) {
    close(changes);
  }
  return found;
}
std::string AgentProcess::Stdout() { return ReadFile(outPath_); }

Upstream::Upstream(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(0);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 128) != 0) {
    throw std::runtime_error("upstream listen failed");
  }
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // Waiting at most 20 ms lets the loop notice stop_ soon; a plain accept could block for
      // good.
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      setReadTimeout(fd, 10s);
      ++accepted_;
      // Held until the socket and its worker are both listed, so Wait and the destructor never see
      // one without the other.
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        // Removing and closing under the lock keeps the destructor from shutting down a descriptor
        // number that has been closed and reused.
        std::lock_guard done(mu_);
        std::erase(open_, fd);
        close(fd);
      });
    }
  });
}

Upstream::Upstream(std::function<void(Peer&)> handler)
    : Upstream([h = std::move(handler)](int fd) {
        Peer peer(fd);
        h(peer);
      }) {}

// Joins the workers of connections accepted so far. They are moved out first and joined without
// the lock, because each needs the mutex to finish and would otherwise deadlock.
void Upstream::Wait() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    w.join();
  }
}

// The acceptor is joined first so that no worker can be added afterwards. Sockets are only shut
// down here, which wakes blocked handlers; each worker closes its own.
Upstream::~Upstream() {
  stop_ = true;
  acceptor_.join();
  close(listenFd_);
  std::vector<std::thread> workers;
  {
    // Wake handlers blocked on connections the peer keeps open (pooled ones).
    std::lock_guard lock(mu_);
    for (int fd : open_) {
      shutdown(fd, SHUT_RDWR);
    }
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    w.join();
  }
}

bool Peer::fill() {
  char tmp[4096];
  ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::string Peer::ReadHead() {
  // Each look starts where the last one left off: a head of megabytes comes
  // in thousands of reads, and looking at all of it after each took seconds.
  std::size_t from = 0;
  for (;;) {
    auto end = buf_.find("\r\n\r\n", from);
    if (end != std::string::npos) {
      std::string head = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
      return head;
    }
    from = buf_.size() < 3 ? 0 : buf_.size() - 3;
    if (!fill()) {
      return "";
    }
  }
}

std::string Peer::ReadN(std::size_t n) {
  while (buf_.size() < n) {
    if (!fill()) {
      break;
    }
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

std::string Peer::ReadRequest() {
  std::string head = ReadHead();
  if (head.empty()) {
    return "";
  }
  auto cl = head.find("\r\nContent-Length: ");
  if (cl != std::string::npos) {
    // 18 is the length of the searched text, CRLF and trailing space included; stoul stops at the
    // end of the line.
    std::size_t n = std::stoul(head.substr(cl + 18));
    return head + ReadN(n);
  }
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) {
    return head;
  }
  // Chunks, then the last chunk and its trailer section.
  std::string body;
  for (;;) {
    while (buf_.find("\r\n") == std::string::npos) {
      if (!fill()) {
        return head + body + buf_;
      }
    }
    auto eol = buf_.find("\r\n");
    std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
    if (size == 0) {
      // The search starts at the size line's own CRLF, so "0\r\n\r\n" without trailers already
      // matches.
      while (buf_.find("\r\n\r\n", eol) == std::string::npos) {
        if (!fill()) {
          return head + body + buf_;
        }
      }
      auto end = buf_.find("\r\n\r\n", eol) + 4;
      body += buf_.substr(0, end);
      buf_.erase(0, end);
      return head + body;
    }
    // Takes the size line, its CRLF, the data and the closing CRLF: for "5\r\nhello\r\n", 1 + 2 +
    // 5 + 2 = 10 bytes.
    body += ReadN(eol + 2 + size + 2);
  }
}

// Buffered bytes are returned at once. Otherwise nullopt means nothing arrived in time, and an
// empty string that the connection ended or failed.
std::optional<std::string> Peer::ReadSome(std::chrono::milliseconds wait) {
  if (!buf_.empty()) {
    std::string out;
    out.swap(buf_);
    return out;
  }
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
    return std::nullopt;
  }
  char tmp[4096];
  ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    return std::string();
  }
  return std::string(tmp, static_cast<std::size_t>(n));
}

void Peer::Write(const std::string& data) { SendAll(fd_, data); }

// Only shuts the connection down; the Upstream worker closes the descriptor after the handler
// returns.
void Peer::Close() { shutdown(fd_, SHUT_RDWR); }

// Hostnames are inserted without escaping, so they must not contain quotes or backslashes if the
// result is to be valid JSON.
std::string RouteFile(const std::vector<std::pair<std::string, std::uint16_t>>& routes) {
  std::string s = "{\"routes\": [";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i) {
      s += ",";
    }
    s += "{\"Hostname\": \"" + routes[i].first + "\", \"Port\": " + std::to_string(routes[i].second) + "}";
  }
  return s + "]}\n";
}

}  // namespace testsupport
