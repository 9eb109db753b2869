#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/platform/http/message/message.hpp"

namespace platform::http {
namespace {

// A response writer that keeps the status, the head's fields at that
// moment and the body written.
class KeptWriter : public ResponseWriter {
 public:
  int status = 0;
  std::vector<std::pair<std::string, std::string>> head;
  std::string body;

  Header& GetHeader() override { return header_; }
  Task<Error> WriteHeader(int s) override {
    status = s;
    for (const auto& f : header_) {
      head.emplace_back(f.name, f.value);
    }
    co_return Error();
  }
  Task<Error> Write(std::span<const char> data) override {
    body.append(data.data(), data.size());
    co_return Error();
  }
  Task<Error> Flush() override { co_return Error(); }
  Header& Trailer() override { return trailer_; }
  Task<Result<std::unique_ptr<Conn>>> Hijack() override { co_return Fail(Error::New("no")); }
  Task<Result<std::unique_ptr<Conn>>> SwitchProtocols(const Header&) override {
    co_return Fail(Error::New("no"));
  }
  Task<void> Tunnel(std::unique_ptr<Conn>, std::unique_ptr<Conn>) override { co_return; }
  void Abort() override {}

 private:
  Header header_;
  Header trailer_;
};

// The plain-text reply: its own type and framing in place of whatever the
// handler had set for a body that will not come, the rest of the handler's
// fields kept, and the message as one line.
TEST(ReplyError, PlainTextReplyKeepsTheHandlersOtherFields) {
  KeptWriter w;
  w.GetHeader().Add("Content-Length", "1234");
  w.GetHeader().Add("Content-Type", "application/json");
  w.GetHeader().Add("Connection", "close");
  boost::asio::io_context io;
  boost::asio::co_spawn(io, ReplyError(w, "upstream unavailable", 502), boost::asio::detached);
  io.run();
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "upstream unavailable\n");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Connection", "close"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"X-Content-Type-Options", "nosniff"},
  };
  std::sort(w.head.begin(), w.head.end());  // in any order
  EXPECT_EQ(w.head, want);
}

// A body read fails with one of the framing faults, however many layers
// passed it on: the client's fault. Anything else, a stall included, is not
// a framing fault.
TEST(MalformedBody, TheFramingFaultsWrappedOrNot) {
  struct Case {
    const char* name;
    Error err;
    bool malformed;
  } cases[] = {
      {"malformed", ErrBodyMalformed, true},
      {"chunk line too long", ErrBodyChunkLine, true},
      {"trailer too large", ErrBodyTrailer, true},
      {"wrapped twice", Error::Wrap("proxy", Error::Wrap("http: read request body", ErrBodyChunkLine)), true},
      {"the same words, another error", Error::New("malformed chunked encoding"), false},
      {"a stall", ErrBodyTimeout, false},
      {"a stall, wrapped", Error::Wrap("http: read request body", ErrBodyTimeout), false},
      {"read stopped", ErrReadStopped, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMalformedBody(c.err), c.malformed) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
