#pragma once
// Blocking socket helpers for end-to-end tests: a running agent process,
// raw clients and scripted upstreams on 127.0.0.1.

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t FreePort();

// A listening socket on 127.0.0.1 and a free port, as a service manager
// holds it across restarts of the service it starts. backlog: how many
// connections wait to be accepted (0: the fewest the kernel allows).
struct Listener {
  explicit Listener(int backlog = SOMAXCONN);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

// Connects to 127.0.0.1:port; -1 on failure. Reads time out after 10 s.
int Dial(std::uint16_t port);
// The two ends of one TCP connection on 127.0.0.1, the one dialled and the
// one accepted: both close-on-exec, reads timing out after 10 s.
std::pair<int, int> TcpPair();
bool SendAll(int fd, const std::string& data);
// Everything until the peer closes (or the read time-out).
std::string ReadAll(int fd);
// One HTTP message head ("...\r\n\r\n"), reading byte-wise so nothing after it is consumed.
std::string ReadHead(int fd);
// Exactly n bytes (fewer if the peer closes first).
std::string ReadN(int fd, std::size_t n);
// One complete response: head and body framed by Content-Length or chunked
// (close-delimited when neither). Includes 1xx responses before the final one.
std::string ReadResponse(int fd, bool headRequest = false);
// Sends raw bytes on a new connection and returns all that comes back until close.
std::string RoundTripRaw(std::uint16_t port, const std::string& request);

// The body of a raw response text (after the first blank line).
std::string BodyOf(const std::string& response);
// The value of a header field in a raw message head, or "" (first match, case-insensitive).
std::string FieldOf(const std::string& head, const std::string& name);
bool HasField(const std::string& head, const std::string& name);

// How an AgentProcess is started beyond its arguments.
struct AgentLaunch {
  unsigned maxFiles = 0;  // when non-zero, the limit of open descriptors (RLIMIT_NOFILE)
  // Run as this user and group (the test must be root); -1 keeps the test's own.
  // Such an agent runs from a copy of the binary that every user may reach,
  // and changes to cwd as that user, so cwd must be reachable by it too.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // Given to the agent as descriptor 3, as a service manager passes a socket.
  int fd3 = -1;
  // Or these, from descriptor 3 on in order, as a service manager passes
  // its sockets and stored descriptors.
  std::vector<int> passFds = {};
  // Added to the environment; "{pid}" in a value becomes the agent's process id.
  std::vector<std::pair<std::string, std::string>> env = {};
};

// The built agent running as a child process; stderr is collected.
class AgentProcess {
 public:
  // Starts agent with args in cwd. When waitPort is non-zero, waits until it accepts connections.
  // maxFiles, when non-zero, is the agent's limit of open descriptors (RLIMIT_NOFILE).
  AgentProcess(const std::vector<std::string>& args, const std::string& cwd, std::uint16_t waitPort,
               unsigned maxFiles = 0);
  AgentProcess(const std::vector<std::string>& args, const std::string& cwd, std::uint16_t waitPort,
               const AgentLaunch& launch);
  // Kills the agent if it still runs. A sanitizer report in its standard
  // error fails the current test.
  ~AgentProcess();
  void Signal(int sig);
  // Waits for the exit; returns the exit status (128 + signal if killed).
  int Wait(std::chrono::milliseconds limit = 20s);
  std::string Stderr();
  std::string Stdout();
  // Waits until the standard error holds text; false when the agent exits
  // or limit passes first.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds limit = 20s);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string errPath_, outPath_;
  std::unique_ptr<TempDir> binaryCopy_;  // for an agent run as another user
};

// One accepted connection read through a buffer, with blocking calls.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  int Fd() const { return fd_; }
  // Up to and including the blank line; "" at EOF before it.
  std::string ReadHead();
  // A whole request: the head, then a Content-Length body or a chunked body
  // (up to the end of its trailer section), as raw bytes.
  std::string ReadRequest();
  std::string ReadN(std::size_t n);
  // Waits up to `wait` for bytes or EOF: the bytes, "" on EOF, nullopt when nothing came.
  std::optional<std::string> ReadSome(std::chrono::milliseconds wait);
  void Write(const std::string& data);
  void Close();

 private:
  bool fill();
  int fd_;
  std::string buf_;
};

// A scripted upstream: every accepted connection runs handler(fd), or
// handler(peer) over a buffered Peer, on a thread of its own; the connection
// is closed when the handler returns. Reads time out after 10 s.
class Upstream {
 public:
  explicit Upstream(std::function<void(int fd)> handler);
  explicit Upstream(std::function<void(Peer&)> handler);
  ~Upstream();
  std::uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Waits until the handlers of the connections accepted so far have returned.
  void Wait();

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::function<void(int)> handler_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;  // connections still being served
};

// A route file holding the given hostname -> port routes.
std::string RouteFile(const std::vector<std::pair<std::string, std::uint16_t>>& routes);

}  // namespace testsupport
