// The reads of a served connection's next request head: the idle wait, the
// reads between the parse's steps, and the request filled from the head.
#include "internal/platform/http/server/server_head_reader.hpp"

#include <algorithm>

#include "internal/platform/http/io/read_some.hpp"
#include "internal/platform/http/server/server_body.hpp"
#include "internal/platform/http/server/server_core.hpp"
#include "internal/platform/http/server/server_exchange.hpp"
#include "internal/platform/http/server/server_reader.hpp"
#include "internal/platform/http/server/server_writer.hpp"

namespace platform::http::detail {

namespace {

constexpr std::size_t kReadSize = ClientReader::kReadSize;
// The first read buffer of a connection, and the one taken after an idle
// connection gave its buffer up: most request heads fit, a longer one grows
// it.
constexpr std::size_t kIdleReadSize = 1024;

}  // namespace

HeadReader::HeadReader(ServerLink& conn, ServerCore& core, ConnDeadlines& deadlines, ClientReader& reader,
                       const ClientWriter& writer, ServerBody& body, const std::string& remote)
    : conn_(conn),
      core_(core),
      deadlines_(deadlines),
      reader_(reader),
      writer_(writer),
      body_(body),
      remote_(remote),
      head_(core.settings.maxHeaderBytes, *core.budget, remote) {}

Task<HeadReader::Got> HeadReader::Read(bool first, bool afterSkip, std::unique_ptr<ServerExchange>& x) {
  const auto& s = core_.settings;
  // The header time-out runs from the accept for a first request, else from
  // the request's first byte; a head that arrives whole never needs it.
  const auto start = Clock::now();
  auto headerDeadline = start + s.readHeaderTimeout;
  // The response went out after the last read (unless the rest of its
  // request was skipped after it), and so recently that the client cannot
  // have sent its next request yet.
  const bool tooSoon = !first && !afterSkip && start - writer_.SentAt() < kPeerAnswerTime;
  auto& readbuf = reader_.Buffer();
  if (readbuf.size() == 0) {
    // Waiting for the next request: hold as little memory as possible.
    reader_.Shrink();
    // A first request on a connection from an adopted listening socket is
    // awaited even while closing: its client connected to a socket that
    // outlives this server and expects an answer.
    const bool owed = first && s.listenFd >= 0;
    state_ = owed ? State::kArriving : State::kIdle;
    if (core_.closing.load() && !owed) {
      co_return Got::kEnds;
    }
    // A first request's head time-out runs from the accept, in this
    // coroutine: only a kept-alive connection parks.
    if (state_ == State::kIdle && !first) {
      deadlines_.ParkAt(start + kReleaseIdleAfter);
    }
    conn_.ArmRead(first ? headerDeadline : start + s.idleTimeout);
    // At once, into the room the buffer has (at first a small one: most
    // heads fit, and a longer one grows it below): under load the request is
    // there by the time it is read, and waiting for the event loop to say so
    // would serve it one pass later. Right after the response it cannot be,
    // and a socket the last read emptied is then not tried (ReadNext). Each
    // read is awaited in a branch of its own (CONTRIBUTING: co_await).
    const std::size_t room = std::max(readbuf.capacity(), kIdleReadSize);
    std::size_t n = 0;
    if (tooSoon) {
      auto [ec, got] = co_await reader_.ReadAnswer(readbuf.prepare(room));
      n = got;
    } else {
      auto [ec, got] = co_await reader_.Read(readbuf.prepare(room));
      n = got;
    }
    deadlines_.ParkAt(ConnDeadlines::kNone);
    if (n == 0 || conn_.Closing()) {
      if (state_ == State::kParked && !conn_.Closing()) {
        // Cancelled to give up the buffer while the client stays idle: the
        // connection parks, holding neither it nor a coroutine.
        reader_.Release();
        co_return Got::kParks;
      }
      co_return Got::kEnds;
    }
    readbuf.commit(n);
    if (!first) {
      headerDeadline = Clock::now() + s.readHeaderTimeout;
    }
  }
  state_ = State::kArriving;

  x = std::make_unique<ServerExchange>();
  head_.Begin(x->req);
  for (;;) {
    const auto step = head_.Take(reader_);
    if (step == HeadParse::Step::kTaken) {
      break;
    }
    if (step == HeadParse::Step::kRefused) {
      conn_.DisarmRead();
      co_return refuse(head_.Refusal());
    }
    conn_.ArmRead(headerDeadline);
    auto [ec, n] = co_await reader_.Read(readbuf.prepare(kReadSize));
    if (n == 0 || conn_.Closing()) {
      conn_.DisarmRead();
      co_return Got::kEnds;
    }
    readbuf.commit(n);
    conn_.NoteBytes();
  }
  state_ = State::kOff;
  conn_.DisarmRead();
  reader_.Shrink();
  if (const int refused = fill(*x)) {
    co_return refuse(refused);
  }
  switch (body_.CheckBuffered()) {
    case BodyDecoder::Fault::kNone:
      co_return Got::kRequest;
    case BodyDecoder::Fault::kTrailerTooLarge:
      co_return refuse(431);
    default:
      co_return refuse(400);
  }
}

int HeadReader::fill(ServerExchange& x) {
  Request& req = x.req;
  if (const int refused = HeadParse::ReadTarget(req)) {
    head_.End();
    return refused;
  }
  req.remoteAddr = remote_;
  req.body = &body_;
  req.cancel = &x.cancel;
  if (head_.Chunked()) {
    req.contentLength.reset();
    body_.Begin(x, BodyDecoder::Chunked(core_.settings.maxHeaderBytes, core_.budget));
  } else {
    req.contentLength = head_.ContentLength();
    body_.Begin(x, BodyDecoder::Length(*req.contentLength));
  }
  head_.End();
  if (req.version >= 11 && req.header.HasToken("Expect", "100-continue") && !body_.Done()) {
    body_.OweContinue();
  }
  x.close = req.header.HasToken("Connection", "close") ||
            (req.version == 10 && !req.header.HasToken("Connection", "keep-alive"));
  return 0;
}

}  // namespace platform::http::detail
