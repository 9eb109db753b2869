#pragma once
// The two channels a service manager offers a service it runs: the
// descriptors it passes at start (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES),
// and its notification socket (NOTIFY_SOCKET), over which the service may
// keep descriptors in the manager's store until its next start.
//
// Thread safety: TakePassed once, at start, before other threads run. A
// Notifier's methods may be called from any thread at once: each sends one
// datagram.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/fs/fs.hpp"

namespace platform::service {

// What a passed descriptor is, as far as a server cares.
enum class Kind {
  kListening,  // a stream socket that listens
  kConnected,  // a TCP socket with a peer
  kOther,      // anything else, or no open descriptor at all
};

struct Passed {
  int fd = -1;
  std::string name;  // from LISTEN_FDNAMES; "" when the names do not match the count
  Kind kind = Kind::kOther;
};

struct PassedSet {
  // LISTEN_FDS as given; "" when nothing was passed to this process.
  std::string count;
  // Descriptors 3 on, each marked close-on-exec; empty unless count is a
  // number from 1 to kMaxPassed.
  std::vector<Passed> fds;
};

inline constexpr std::size_t kMaxPassed = 1 << 20;

// The descriptors passed to this process. Only a LISTEN_PID naming this
// process makes them ours; the variables are removed whatever they hold, so
// that no child takes them for its own.
PassedSet TakePassed();

// What a descriptor is (see Kind).
Kind KindOf(int fd);

class Notifier {
 public:
  // The manager's socket named by NOTIFY_SOCKET (a path, or "@name" in the
  // abstract namespace), which is removed from the environment; none when it
  // is unset or empty. Fails for a name that is no socket address.
  static Result<std::optional<Notifier>> FromEnvironment();
  // A notifier aimed at the socket at address (as in NOTIFY_SOCKET).
  static Result<Notifier> New(std::string_view address);
  Notifier(Notifier&& other) noexcept = default;
  Notifier& operator=(Notifier&&) = delete;

  // Has the manager keep fds under name (FDSTORE=1, FDNAME=name) until the
  // service's next start. The caller still owns its own descriptors.
  Error Store(std::span<const int> fds, std::string_view name) const;
  // Drops whatever the store keeps under name (FDSTOREREMOVE=1).
  Error Remove(std::string_view name) const;
  // Returns once the manager has handled every message sent before
  // (BARRIER=1), or fails when timeout passes first.
  Error Barrier(std::chrono::milliseconds timeout) const;

 private:
  explicit Notifier(fs::File socket) : socket_(std::move(socket)) {}
  Error send(std::string_view text, std::span<const int> fds) const;
  fs::File socket_;  // connected to the manager's socket
};

}  // namespace platform::service
