// Error values: messages of wrapped chains, identity, and Is() through chains.

#include <gtest/gtest.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.hpp"

namespace {

using platform::Error;
using platform::Is;

TEST(ErrorTest, WrapBuildsTheMessageAndKeepsTheChain) {
  const Error root = Error::New("no such file");
  const Error once = Error::Wrap("open routes.json", root);
  const Error twice = Error::Wrap("read route file", once);

  EXPECT_EQ(root.Message(), "no such file");
  EXPECT_EQ(once.Message(), "open routes.json: no such file");
  EXPECT_EQ(twice.Message(), "read route file: open routes.json: no such file");
  // Unwrap walks back the very values that were wrapped, then ends in success.
  EXPECT_EQ(twice.Unwrap(), once);
  EXPECT_EQ(twice.Unwrap().Unwrap(), root);
  EXPECT_FALSE(root.Unwrap());
  // An empty prefix still separates, so the chain stays readable.
  EXPECT_EQ(Error::Wrap("", root).Message(), ": no such file");
}

TEST(ErrorTest, SuccessIsEmpty) {
  const Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(ok.Unwrap());
  EXPECT_TRUE(Error::New(""));  // a failure with an empty message is still a failure
}

TEST(ErrorTest, IsComparesIdentityThroughAnyDepth) {
  const Error target = Error::New("route not found");
  const Error twin = Error::New("route not found");  // same text, another value
  const Error other = Error::New("route already exists");

  auto wrapped = [](Error e, int depth) {
    for (int i = 0; i < depth; ++i) {
      e = Error::Wrap("layer " + std::to_string(i), e);
    }
    return e;
  };
  struct Case {
    const char* name;
    Error err;
    Error target;
    bool want;
  };
  const std::vector<Case> cases = {
      {"itself", target, target, true},
      {"wrapped once", wrapped(target, 1), target, true},
      {"wrapped deeply", wrapped(target, 50), target, true},
      {"a copy is the same value", Error(target), target, true},
      {"same message, other value", wrapped(twin, 2), target, false},
      {"another sentinel", wrapped(other, 3), target, false},
      {"the outer error is not inside the inner one", target, wrapped(target, 1), false},
      {"success is success", Error{}, Error{}, true},
      {"a failure is not success", wrapped(target, 2), Error{}, false},
      {"success is no failure", Error{}, target, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(c.err, c.target), c.want) << c.name;
  }
}

// Messages from the system and the libraries read like our own: the first
// letter lowered, but not in a word of capitals.
TEST(ErrorText, LowersTheFirstLetter) {
  for (const auto& [in, want] : std::initializer_list<std::pair<std::string, std::string>>{
           {"Connection refused", "connection refused"},
           {"End of file", "end of file"},
           {"Operation Canceled", "operation Canceled"},
           {"EOF reached", "EOF reached"},
           {"already lower", "already lower"},
           {"A", "A"},
           {"", ""},
           {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
       }) {
    EXPECT_EQ(platform::ErrorText(in), want) << in;
  }
}

// An errno value reads as the system's text in that form, after the
// operation: a word of capitals inside it stays as it is.
TEST(ErrnoError, NamesTheOperationAndTheSystemsText) {
  for (const auto& [err, want] : std::initializer_list<std::pair<int, std::string>>{
           {ECONNREFUSED, "notify socket: connection refused"},
           {EACCES, "notify socket: permission denied"},
           {EREMOTEIO, "notify socket: remote I/O error"},
       }) {
    EXPECT_EQ(platform::ErrnoError("notify socket", err).Message(), want) << err;
  }
}

}  // namespace
