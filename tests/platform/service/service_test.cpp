// The service manager's two channels as a service sees them: what a passed
// descriptor is, and the messages of the notification socket, played here
// by a datagram socket of the test's own.

#include "internal/platform/service/service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/net.hpp"
#include "support/support.hpp"

namespace {

namespace service = platform::service;
using namespace std::chrono_literals;

// One message as the manager reads it.
struct Message {
  std::string text;
  std::vector<int> fds;  // the manager's copies, closed with the message
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  Message(Message&& other) noexcept : text(std::move(other.text)), fds(std::exchange(other.fds, {})) {}
  Message& operator=(Message&& other) noexcept {
    std::swap(text, other.text);
    std::swap(fds, other.fds);
    return *this;
  }
  ~Message() {
    for (int fd : fds) {
      ::close(fd);
    }
  }
};

// The manager's socket, bound under a path of a temporary directory.
class Manager {
 public:
  Manager() : path_(dir_.File("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~Manager() { Close(); }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  const std::string& Path() const { return path_; }
  // The manager goes away: later sends to it fail.
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // The next message, waiting up to wait for it; an empty text when none
  // came. A local datagram is queued by the time its send returns.
  Message Next(std::chrono::milliseconds wait = 1s) const {
    Message m;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
      return m;
    }
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
    iovec iov{text, sizeof text};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      return m;
    }
    m.text.assign(text, static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          m.fds.push_back(fd);
        }
      }
    }
    return m;
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// Whether a and b are the same open file.
bool sameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TEST(ServiceKind, WhatADescriptorIs) {
  testsupport::Listener listening;
  auto [dialled, accepted] = testsupport::TcpPair();
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  int local[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
  const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int closed = ::dup(pipeEnds[0]);
  ::close(closed);
  struct Case {
    const char* name;
    int fd;
    service::Kind want;
  } cases[] = {
      {"listening TCP socket", listening.fd, service::Kind::kListening},
      {"the dialled end of a TCP connection", dialled, service::Kind::kConnected},
      {"the accepted end", accepted, service::Kind::kConnected},
      {"a pipe", pipeEnds[0], service::Kind::kOther},
      {"a connected local stream socket", local[0], service::Kind::kOther},
      {"a TCP socket that is not connected", unconnected, service::Kind::kOther},
      {"a datagram socket", datagram, service::Kind::kOther},
      {"no open descriptor", closed, service::Kind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::KindOf(c.fd), c.want) << c.name;
  }
  for (int fd : {dialled, accepted, pipeEnds[0], pipeEnds[1], local[0], local[1], unconnected, datagram}) {
    ::close(fd);
  }
}

// Descriptors passed to another process are not this one's: nothing is
// taken, and the variables go either way, so that no child takes them.
TEST(ServicePassed, OnlyForThisProcessAndTheVariablesGo) {
  struct Case {
    const char* name;
    std::string pid;  // "" leaves LISTEN_PID unset
  } cases[] = {
      {"another process's", std::to_string(::getpid() + 1)},
      {"no pid at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.pid.empty()) {
      ::setenv("LISTEN_PID", c.pid.c_str(), 1);
    }
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "agent.socket", 1);
    const auto set = service::TakePassed();
    EXPECT_EQ(set.count, "");
    EXPECT_TRUE(set.fds.empty());
    for (const char* v : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
      EXPECT_EQ(std::getenv(v), nullptr) << v;
    }
  }
}

TEST(ServiceNotifier, AddressesItTakes) {
  testsupport::TempDir dir;
  const std::string nobody = dir.File("nobody");
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {"", "notify socket: not a socket address"},
      {"relative/path", "notify socket: not a socket address"},
      {"/" + std::string(200, 'x'), "notify socket: not a socket address"},
      {nobody, "notify socket: connect: no such file or directory"},
      {"@agent-test-nobody-" + std::to_string(::getpid()), "notify socket: connect: connection refused"},
  };
  for (const auto& c : cases) {
    auto n = service::Notifier::New(c.address);
    ASSERT_FALSE(n) << c.address;
    EXPECT_EQ(n.error().Message(), c.want) << c.address;
  }
  // From the environment: none when unset or empty, and the variable goes.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value != nullptr) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    auto n = service::Notifier::FromEnvironment();
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->has_value());
  }
  Manager manager;
  ::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
  auto n = service::Notifier::FromEnvironment();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_TRUE(n->has_value());
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
}

// Each call is one datagram: the fields, and with Store the descriptors,
// which reach the manager as copies of the caller's own.
TEST(ServiceNotifier, StoreAndRemoveAreOneMessageEach) {
  Manager manager;
  auto n = service::Notifier::New(manager.Path());
  ASSERT_TRUE(n) << n.error().Message();
  auto [a, b] = testsupport::TcpPair();
  const std::array<int, 2> pair = {a, b};
  ASSERT_FALSE(n->Store(pair, "tunnel-7-1"));
  Message stored = manager.Next();
  EXPECT_EQ(stored.text, "FDSTORE=1\nFDNAME=tunnel-7-1");
  ASSERT_EQ(stored.fds.size(), 2u);
  EXPECT_TRUE(sameFile(stored.fds[0], a));
  EXPECT_TRUE(sameFile(stored.fds[1], b));
  EXPECT_EQ(::fcntl(a, F_GETFD), FD_CLOEXEC) << "the caller keeps its own";

  ASSERT_FALSE(n->Remove("tunnel-7-1"));
  Message removed = manager.Next();
  EXPECT_EQ(removed.text, "FDSTOREREMOVE=1\nFDNAME=tunnel-7-1");
  EXPECT_TRUE(removed.fds.empty());

  // More descriptors than one message carries: refused before anything is sent.
  const std::vector<int> many(17, a);
  auto err = n->Store(many, "tunnel-7-2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "notify: too many descriptors for one message");
  EXPECT_EQ(manager.Next(0ms).text, "");

  // A manager gone: the send fails and says why.
  manager.Close();
  err = n->Remove("tunnel-7-1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "notify: send: connection refused");
  ::close(a);
  ::close(b);
}

// A barrier returns once the manager has dropped the descriptor that came
// with it, which it does once it has handled the message and every one
// before; a manager that holds it makes the barrier time out, and one that
// is gone makes it fail at once.
TEST(ServiceNotifier, BarrierWaitsForTheManager) {
  enum class Manages { kHandles, kHolds, kGone };
  struct Case {
    const char* name;
    Manages manages;
    std::string want;  // "" for success
  } cases[] = {
      {"handled", Manages::kHandles, ""},
      {"held", Manages::kHolds, "notify: barrier: timed out"},
      {"gone", Manages::kGone, "notify: send: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager;
    auto n = service::Notifier::New(manager.Path());
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_FALSE(n->Remove("before"));
    if (c.manages == Manages::kGone) {
      manager.Close();
    }
    Message held;
    std::thread reader([&] {
      if (c.manages == Manages::kGone) {
        return;
      }
      EXPECT_EQ(manager.Next().text, "FDSTOREREMOVE=1\nFDNAME=before");
      Message barrier = manager.Next();
      EXPECT_EQ(barrier.text, "BARRIER=1");
      EXPECT_EQ(barrier.fds.size(), 1u);
      if (c.manages == Manages::kHolds) {
        held = std::move(barrier);  // closed after the barrier's wait
      }
    });
    auto err = n->Barrier(300ms);
    reader.join();
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
