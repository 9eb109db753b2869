// The request-head parser against Beast's: the same bytes go to both,
// Beast's fed the way the server fed it before it read heads with ours (its
// header limit, no eager body, the server's own refusals applied to what it
// read: the host rules of HostCheck, and a coding other than chunked alone
// or a length beside a coding), ours in pieces of another size, whole, read
// in place, and read in place twice over the same bytes as they grow (as
// the server reads a head that took more than one read).
//
// Input: byte 0: the size of Beast's reads (bits 0-5 plus one, or 4096 with
// bit 6); byte 1: the size of the pieces ours is fed (the same way) and,
// with bit 7, a small head limit picked by byte 2 instead of the server's
// 1 MiB and its slack; the rest is the byte stream.
//
// A property fails when the two disagree: ours accepts a head Beast
// refuses, or the two accept a head with another method, target, version,
// fields (names and values, in order), length taken, body framing or
// keep-alive. Ours refusing a head that Beast accepts is allowed only for
// its deliberate rule, checked against what Beast read:
//   - a head longer than the limit: ours counts the whole head, Beast the
//     request line and the fields each on their own.
// Ours must also read the stream the same in pieces, whole, and in place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/beast_head.hpp"
#include "fuzz/dns_reference.hpp"
#include "internal/platform/http/server/server_parser.hpp"
#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/request_head.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace {

using fuzzhead::Fields;
using platform::http::BodyFraming;
using platform::http::RequestHeadParser;
using platform::http::detail::HostCheck;
using Fault = RequestHeadParser::Fault;

constexpr std::size_t kServerLimit = (std::size_t{1} << 20) + 4096;

// What a head read gave, in terms both parsers can tell.
struct Read {
  enum class End { kAccepted, kRefused, kTooLarge, kIncomplete } end = End::kIncomplete;
  Fault fault = Fault::kNone;  // ours only
  std::size_t used = 0;        // bytes of the head
  std::string method;
  std::string target;
  int version = 0;
  Fields fields;
  BodyFraming::Kind framing = BodyFraming::Kind::kNone;
  std::uint64_t length = 0;
  bool keepAlive = false;
};

using BeastParser = fuzzhead::BeastParser<true>;

// The server's host rules over a head's method, version and fields.
bool hostsRefused(std::string_view method, int version, const Fields& fields) {
  HostCheck hosts;
  for (const auto& [name, value] : fields) {
    hosts.Field(name, value);
  }
  return hosts.End(method, version) != HostCheck::Fault::kNone;
}

// The server's framing refusals over what Beast read: only chunked alone,
// and never a length beside a coding.
bool framingRefused(const Fields& fields) {
  platform::http::wire::TransferCodings codings;
  bool length = false;
  for (const auto& [name, value] : fields) {
    if (platform::http::EqualFold(name, "Transfer-Encoding")) {
      codings.Add(value);
    }
    length = length || platform::http::EqualFold(name, "Content-Length");
  }
  const auto coding = codings.Result();
  return coding != platform::http::wire::Coding::kNone &&
         (length || coding != platform::http::wire::Coding::kChunked);
}

// The head through Beast, in reads of step bytes.
Read beastHead(std::string_view stream, std::size_t step, std::size_t limit) {
  Read r;
  BeastParser p;
  p.eager(false);
  p.header_limit(static_cast<std::uint32_t>(limit));
  p.body_limit(boost::none);
  std::string buf;
  std::size_t pos = 0;
  for (;;) {
    const fuzzhead::Put put = fuzzhead::PutBuffered(p, buf, r.used);
    if (put == fuzzhead::Put::kDone) {
      break;
    }
    if (put != fuzzhead::Put::kMore) {
      r.end = put == fuzzhead::Put::kTooLarge ? Read::End::kTooLarge : Read::End::kRefused;
      return r;
    }
    if (pos == stream.size()) {
      return r;  // incomplete
    }
    const std::string_view piece = stream.substr(pos, step);
    buf.append(piece);
    pos += piece.size();
  }
  if (hostsRefused(p.method, p.version, p.fields) || framingRefused(p.fields)) {
    r.end = Read::End::kRefused;
    return r;
  }
  r.end = Read::End::kAccepted;
  r.method = p.method;
  r.target = p.target;
  r.version = p.version;
  r.fields = std::move(p.fields);
  if (p.chunked()) {
    r.framing = BodyFraming::Kind::kChunked;
  } else if (auto n = p.content_length()) {
    r.framing = BodyFraming::Kind::kLength;
    r.length = *n;
  }
  r.keepAlive = p.keep_alive();
  return r;
}

// What ours read, in r (which holds the bytes it took).
Read ourRead(const RequestHeadParser& p, Read r, std::string_view stream) {
  if (p.State() == RequestHeadParser::Phase::kFailed) {
    r.end = p.Failure() == Fault::kTooLarge ? Read::End::kTooLarge : Read::End::kRefused;
    r.fault = p.Failure();
    return r;
  }
  if (!p.Done()) {
    return r;  // incomplete
  }
  const auto& h = p.Head();
  if (h.Bytes().size() != r.used) {
    fuzzref::Fail("kept other bytes than it took", stream.substr(0, 256));
  }
  r.method = h.Method();
  r.target = h.Target();
  r.version = h.version;
  for (std::size_t i = 0; i < h.size(); ++i) {
    r.fields.emplace_back(h[i].name, h[i].value);
  }
  r.end = hostsRefused(r.method, r.version, r.fields) ? Read::End::kRefused : Read::End::kAccepted;
  r.framing = h.framing.kind;
  r.length = h.framing.length;
  r.keepAlive = h.keepAlive;
  return r;
}

// The head through ours, fed in pieces of step bytes.
Read ourFed(RequestHeadParser& p, std::string_view stream, std::size_t step) {
  Read r;
  p.Reset();
  std::size_t pos = 0;
  r.used = fuzzhead::FeedPieces(p, stream, pos, step);
  return ourRead(p, r, stream);
}

// The head through ours, read in place from a copy of the stream: first its
// first cut bytes (when cut is given), then all of it, over the same bytes.
Read ourInPlace(RequestHeadParser& p, std::string_view stream, std::optional<std::size_t> cut) {
  std::string copy(stream);
  if (cut) {
    p.Reset();
    p.ReadInPlace(std::span<char>(copy.data(), std::min(*cut, copy.size())));
    if (p.State() == RequestHeadParser::Phase::kFailed) {
      // A fault in the first part is found again in all of it.
      Read first = ourRead(p, Read{}, stream);
      p.Reset();
      Read again = ourRead(p, Read{.used = p.ReadInPlace(copy)}, stream);
      if (again.end != first.end || again.fault != first.fault) {
        fuzzref::Fail("read a fault otherwise once more had come", stream.substr(0, 256));
      }
      return again;
    }
  }
  p.Reset();
  Read r;
  r.used = p.ReadInPlace(copy);
  r = ourRead(p, r, stream);
  // The views point into copy, which goes: what was read is kept in r.
  return r;
}

bool same(const Read& a, const Read& b) {
  // What a refused head took is of no use to anyone.
  const bool usedSame = a.end != Read::End::kAccepted || a.used == b.used;
  return a.end == b.end && a.fault == b.fault && usedSame && a.method == b.method && a.target == b.target &&
         a.version == b.version && a.fields == b.fields && a.framing == b.framing && a.length == b.length &&
         a.keepAlive == b.keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  auto stepOf = [](std::uint8_t b) -> std::size_t { return (b & 0x40) ? 4096 : (b & 0x3F) + 1; };
  const std::size_t readStep = stepOf(data[0]);
  const std::size_t pieceStep = stepOf(data[1]);
  const std::size_t limit = (data[1] & 0x80) ? 64 + std::size_t{data[2]} * 8 : kServerLimit;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

  RequestHeadParser p(limit);
  const Read beast = beastHead(stream, readStep, limit);
  const Read ours = ourFed(p, stream, pieceStep);
  const Read oursWhole = ourFed(p, stream, stream.size() + 1);
  const Read oursInPlace = ourInPlace(p, stream, std::nullopt);
  const Read oursTwice = ourInPlace(p, stream, readStep);
  if (!same(ours, oursWhole)) {
    fuzzref::Fail("read otherwise in pieces than whole", stream.substr(0, 256));
  }
  if (!same(oursInPlace, oursWhole)) {
    fuzzref::Fail("read otherwise in place than fed", stream.substr(0, 256));
  }
  if (!same(oursTwice, oursWhole)) {
    fuzzref::Fail("read otherwise in place twice than once", stream.substr(0, 256));
  }
  fuzzhead::CompareWithBeast(
      ours, beast, same,
      [&](const Read& o, const Read& b) { return o.fault == Fault::kTooLarge && b.used > limit; }, stream);
  return 0;
}
