/*
 * Builds immutable error nodes and walks them. Each node holds its full message and the error it
 * wraps, shared by pointer, so copies compare equal while two errors made from the same text do
 * not. Wrap copies the cause's text into its own message, and Is follows the causes until it meets
 * the target or success.
 */
#include "internal/platform/errors/error.hpp"

#include <cstring>

#include "internal/platform/ascii/ascii.hpp"

namespace platform {

struct Error::Impl {
  std::string message;
  Error cause;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), Error{}}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.Message().size());
  msg.append(prefix).append(": ").append(cause.Message());
  return Error(std::make_shared<const Impl>(Impl{std::move(msg), cause}));
}

const std::string& Error::Message() const noexcept {
  static const std::string kEmpty;
  return impl_ ? impl_->message : kEmpty;
}

Error Error::Unwrap() const { return impl_ ? impl_->cause : Error{}; }

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) {
      return true;
    }
  }
  // The loop never tests success itself; a success target matches only a success err.
  return !err && !target;
}

std::string ErrorText(std::string message) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (message.size() > 1 && upper(message[0]) && !upper(message[1])) {
    message[0] = ascii::Lower(message[0]);
  }
  return message;
}

Error ErrnoError(std::string_view op, int err) {
  char buf[128];
  std::string msg(op);
  msg += ": ";
  // The returned pointer is used because this form of strerror_r need not write into buf.
  msg += ErrorText(strerror_r(err, buf, sizeof buf));
  return Error::New(std::move(msg));
}

}  // namespace platform
