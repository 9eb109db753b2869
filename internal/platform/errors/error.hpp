#pragma once
// Error values: immutable, cheap to copy, compared by identity.
//
// An empty Error means success. Wrap() makes "prefix: cause" and keeps the
// cause, so Is() can see a sentinel through any number of wrappings.
// Thread safety: Error values are immutable and may be shared freely.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Error {
 public:
  Error() = default;

  // A flat error carrying only its message.
  static Error New(std::string message);
  // "prefix: <cause's message>", keeping the cause for Is().
  static Error Wrap(std::string_view prefix, const Error& cause);

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // The message; empty for success.
  const std::string& Message() const noexcept;
  // The wrapped cause, or success when there is none.
  Error Unwrap() const;

  // Identity: two errors are equal when they are the very same value (or both success).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when err or any error it wraps is target itself.
bool Is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A library's or the system's message as our error texts are written:
// "connection refused" from "Connection refused". Only the first letter is
// lowered, and not in a word of capitals ("EOF", "TLS handshake failed").
std::string ErrorText(std::string message);

// "op: <what the errno value err says>", in the form ErrorText gives.
Error ErrnoError(std::string_view op, int err);

}  // namespace platform
