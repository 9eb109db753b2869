/*
 * Takes over the descriptors and notification address a service manager hands over in the
 * environment, and talks back to that manager over a Unix datagram socket. TakePassed and
 * Notifier::FromEnvironment each read their variables and then unset them, so a second call finds
 * nothing and child processes do not inherit them. A Notifier owns one connected socket; Store,
 * Remove and Barrier only build a message text and pass it through send, which attaches any
 * descriptors. Barrier also waits until the manager has worked through what was sent before.
 */
#include "internal/platform/service/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform::service {

namespace {

constexpr int kFirstPassed = 3;
// A manager that stops taking messages makes a send fail after this,
// instead of holding the sender.
constexpr auto kSendTimeout = std::chrono::seconds(1);
// Descriptors sent with one message; the store keeps pairs.
constexpr std::size_t kMaxFdsPerMessage = 16;

// Copies the value, so it outlives the unsetenv calls that follow. An unset variable and an empty
// one both give "".
std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Empty names are kept so that positions still match descriptors: "a::b" gives "a", "" and "b".
std::vector<std::string> splitNames(std::string_view names) {
  std::vector<std::string> out;
  for (;;) {
    auto colon = names.find(':');
    out.emplace_back(names.substr(0, colon));
    if (colon == std::string_view::npos) {
      return out;
    }
    names.remove_prefix(colon + 1);
  }
}

}  // namespace

// Listening is tested before the address family, so a listening Unix socket counts as kListening
// while a connected one is kOther. A stream socket without a peer, or a descriptor that is no
// socket, is kOther too.
Kind KindOf(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t typeLen = sizeof type;
  socklen_t listenLen = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listenLen) != 0) {
    return Kind::kOther;
  }
  if (listening != 0) {
    return Kind::kListening;
  }
  sockaddr_storage addr{};
  socklen_t addrLen = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0 ||
      (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
    return Kind::kOther;
  }
  // getsockname overwrote the length with the size it filled in, so the full room is restored for
  // getpeername.
  addrLen = sizeof addr;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) == 0 ? Kind::kConnected
                                                                              : Kind::kOther;
}

PassedSet TakePassed() {
  const std::string pid = envOf("LISTEN_PID");
  const std::string count = envOf("LISTEN_FDS");
  const std::string names = envOf("LISTEN_FDNAMES");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  PassedSet set;
  // The variables may have been inherited from a parent they were meant for; only a matching
  // process ID makes the descriptors ours.
  if (pid.empty() || pid != std::to_string(::getpid()) || count.empty()) {
    return set;
  }
  // Kept as text before parsing, so a caller can still see a count that is refused below, with fds
  // left empty.
  set.count = count;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || end != count.data() + count.size() || n == 0 || n > kMaxPassed) {
    return set;
  }
  std::vector<std::string> named = names.empty() ? std::vector<std::string>{} : splitNames(names);
  // With the wrong number of names there is no telling which belongs to which descriptor, so all
  // of them are dropped.
  if (named.size() != n) {
    named.assign(n, "");
  }
  set.fds.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = kFirstPassed + static_cast<int>(i);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    set.fds.push_back(Passed{.fd = fd, .name = std::move(named[i]), .kind = KindOf(fd)});
  }
  return set;
}

Result<std::optional<Notifier>> Notifier::FromEnvironment() {
  const std::string address = envOf("NOTIFY_SOCKET");
  ::unsetenv("NOTIFY_SOCKET");
  if (address.empty()) {
    return std::optional<Notifier>{};
  }
  auto n = New(address);
  if (!n) {
    return Fail(n.error());
  }
  return std::optional<Notifier>(std::move(*n));
}

Result<Notifier> Notifier::New(std::string_view address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address.empty() || (address[0] != '/' && address[0] != '@') || address.size() >= sizeof sa.sun_path) {
    return Fail(Error::New("notify socket: not a socket address"));
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  if (address[0] == '@') {
    sa.sun_path[0] = '\0';
  }
  // A path counts its final NUL, an abstract name must not, since each byte counted is part of
  // that name. After the family field, "/run/n" adds 7 bytes and "@n" adds 2.
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1));
  fs::File socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    return Fail(ErrnoError("notify socket", errno));
  }
  timeval tv{.tv_sec = kSendTimeout.count(), .tv_usec = 0};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return Fail(ErrnoError("notify socket: connect", errno));
  }
  return Notifier(std::move(socket));
}

Error Notifier::send(std::string_view text, std::span<const int> fds) const {
  if (fds.size() > kMaxFdsPerMessage) {
    return Error::New("notify: too many descriptors for one message");
  }
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
  if (!fds.empty()) {
    msg.msg_control = control;
    // The room includes trailing padding, whereas cmsg_len below excludes it; the kernel derives
    // the number of descriptors from cmsg_len.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    if (::sendmsg(socket_.Get(), &msg, MSG_NOSIGNAL) >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return ErrnoError("notify: send", errno);
    }
  }
}

Error Notifier::Store(std::span<const int> fds, std::string_view name) const {
  std::string text = "FDSTORE=1\nFDNAME=";
  text += name;
  return send(text, fds);
}

Error Notifier::Remove(std::string_view name) const {
  std::string text = "FDSTOREREMOVE=1\nFDNAME=";
  text += name;
  return send(text, {});
}

Error Notifier::Barrier(std::chrono::milliseconds timeout) const {
  // The manager closes its copy of the pipe's writing end once it has
  // handled the message, and with it every message sent before.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return ErrnoError("notify: pipe", errno);
  }
  const fs::File readEnd(p[0]);
  fs::File writeEnd(p[1]);
  Error err = send("BARRIER=1", std::span<const int>(&p[1], 1));
  // From here on only the manager's copy may hold the writing end open.
  writeEnd = fs::File();
  if (err) {
    return err;
  }
  // A signal handled meanwhile ends the wait early; it goes on until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms rather than polling with zero and timing out early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // No events are requested because poll reports a hang-up regardless, and that is the signal
    // awaited: every copy of the writing end is closed.
    pollfd pf{.fd = readEnd.Get(), .events = 0, .revents = 0};
    const int n = ::poll(&pf, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0) {
      return Error::New("notify: barrier: timed out");
    }
    if (n < 0) {
      return ErrnoError("notify: barrier", errno);
    }
    return {};
  }
}

}  // namespace platform::service
