// The upstream response-head parser against Beast's: the same bytes go to
// both, Beast's fed the way the transport fed it before it read heads with
// ours (its header limit, no body parsed, skip for HEAD, the transport's own
// check on what it held unparsed), ours in pieces of another size. Heads are read one after
// another while they are 1xx (not 101), as the transport reads them.
//
// Input: byte 0: the size of the reads (bits 0-5 plus one, or 4096 with
// bit 6) and whether the request was HEAD (bit 7); byte 1: the size of the
// pieces ours is fed (the same way) and, with bit 7, a small head limit
// picked by byte 2 instead of the 10 MiB one; the rest is the byte stream.
//
// A property fails when the two disagree: ours accepts a head Beast refuses,
// or the two accept a head with another status, version, reason, fields
// (names and values, in order), length taken, body framing, declared length
// or keep-alive. Ours refusing a head that Beast accepts is allowed only
// for its deliberate rules, each checked against what Beast read:
//   - a status code outside 100-599 (the transport refuses it after Beast);
//   - a final head's codings other than chunked alone (wire::TransferCodings,
//     which the transport applies after Beast);
//   - a head longer than the limit (Beast counts only the fields towards it).
// Ours must also read the stream the same whole as in pieces, and read in
// place (as the transport reads it) as fed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/beast_head.hpp"
#include "fuzz/dns_reference.hpp"
#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/response_head.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace {

using fuzzhead::Fields;
using platform::http::BodyFraming;
using platform::http::ResponseHeadParser;
using Fault = ResponseHeadParser::Fault;

constexpr std::size_t kTransportLimit = std::size_t{10} << 20;
constexpr int kMaxHeads = 8;

// What a head read gave, in terms both parsers can tell.
struct Read {
  enum class End { kAccepted, kRefused, kTooLarge, kIncomplete } end = End::kIncomplete;
  Fault fault = Fault::kNone;  // ours only
  std::size_t used = 0;        // bytes of the head
  int status = 0;
  int version = 0;
  std::string reason;
  Fields fields;
  // The framing as the transport sets its body decoder: no body is a length
  // of zero.
  enum class Framing { kLength, kChunked, kClose } framing = Framing::kLength;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> contentLength;
  bool keepAlive = false;
};

using BeastParser = fuzzhead::BeastParser<false>;

// The bytes an upstream sends, handed out in reads of a fixed size.
class Wire {
 public:
  Wire(std::string_view bytes, std::size_t step) : rest_(bytes), step_(step) {}
  bool Read(std::string& into) {
    if (rest_.empty()) {
      return false;
    }
    const std::size_t n = std::min(step_, rest_.size());
    into.append(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
  std::size_t step_;
};

// One head through Beast, as the transport's head loop read it; buf keeps
// what was read past the head for the next one.
Read beastHead(Wire& wire, std::string& buf, std::size_t limit, bool headRequest) {
  Read r;
  BeastParser p;
  p.eager(false);
  p.header_limit(static_cast<std::uint32_t>(limit));
  p.body_limit(boost::none);
  if (headRequest) {
    p.skip(true);
  }
  for (;;) {
    const fuzzhead::Put put = fuzzhead::PutBuffered(p, buf, r.used);
    if (put == fuzzhead::Put::kDone) {
      break;
    }
    if (put != fuzzhead::Put::kMore) {
      r.end = put == fuzzhead::Put::kTooLarge ? Read::End::kTooLarge : Read::End::kRefused;
      return r;
    }
    if (buf.size() >= limit) {
      r.end = Read::End::kTooLarge;
      return r;
    }
    if (!wire.Read(buf)) {
      return r;  // incomplete
    }
  }
  r.end = Read::End::kAccepted;
  r.status = p.status;
  r.version = p.version;
  r.reason = p.reason;
  r.fields = std::move(p.fields);
  if (p.is_done() || p.status == 101) {
    r.framing = Read::Framing::kLength;
  } else if (p.chunked()) {
    r.framing = Read::Framing::kChunked;
  } else if (auto n = p.content_length()) {
    r.framing = Read::Framing::kLength;
    r.length = *n;
  } else {
    r.framing = Read::Framing::kClose;
  }
  if (auto n = p.content_length()) {
    r.contentLength = *n;
  }
  r.keepAlive = p.keep_alive();
  return r;
}

Read ourRead(const ResponseHeadParser& p, Read r, std::string_view stream);

// One head through ours, fed from stream[pos...] in pieces of step bytes,
// or (step 0) read in place from a copy of all of it.
Read ourHead(ResponseHeadParser& p, std::string_view stream, std::size_t& pos, std::size_t step,
             bool headRequest) {
  Read r;
  p.Reset(headRequest);
  if (step == 0) {
    std::string copy(stream.substr(pos));
    r.used = p.ReadInPlace(copy);
    pos += r.used;
    return ourRead(p, r, stream);
  }
  r.used = fuzzhead::FeedPieces(p, stream, pos, step);
  return ourRead(p, r, stream);
}

// What ours read, in r (which holds the bytes it took).
Read ourRead(const ResponseHeadParser& p, Read r, std::string_view stream) {
  if (p.State() == ResponseHeadParser::Phase::kFailed) {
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
  r.end = Read::End::kAccepted;
  r.status = h.status;
  r.version = h.version;
  r.reason = h.Reason();
  for (std::size_t i = 0; i < h.size(); ++i) {
    r.fields.emplace_back(h[i].name, h[i].value);
  }
  switch (h.framing.kind) {
    case BodyFraming::Kind::kNone:
      r.framing = Read::Framing::kLength;
      break;
    case BodyFraming::Kind::kLength:
      r.framing = Read::Framing::kLength;
      r.length = h.framing.length;
      break;
    case BodyFraming::Kind::kChunked:
      r.framing = Read::Framing::kChunked;
      break;
    case BodyFraming::Kind::kClose:
      r.framing = Read::Framing::kClose;
      break;
  }
  if (h.hasContentLength) {
    r.contentLength = h.contentLength;
  }
  r.keepAlive = h.keepAlive;
  return r;
}

bool same(const Read& a, const Read& b) {
  // What a refused head took is of no use to anyone.
  const bool usedSame = a.end != Read::End::kAccepted || a.used == b.used;
  return a.end == b.end && a.fault == b.fault && usedSame && a.status == b.status && a.version == b.version &&
         a.reason == b.reason && a.fields == b.fields && a.framing == b.framing && a.length == b.length &&
         a.contentLength == b.contentLength && a.keepAlive == b.keepAlive;
}

// Ours refused what Beast accepted: allowed only for a rule of ours that
// Beast's reading of the head shows was broken.
bool deliberatelyStricter(const Read& ours, const Read& beast, std::size_t limit) {
  switch (ours.fault) {
    case Fault::kStatusRange:
      return beast.status < 100 || beast.status > 599;
    case Fault::kTransferEncoding: {
      // The transport's own rule over what Beast read.
      platform::http::wire::TransferCodings codings;
      for (const auto& [name, value] : beast.fields) {
        if (platform::http::EqualFold(name, "Transfer-Encoding")) {
          codings.Add(value);
        }
      }
      return beast.status >= 200 && codings.Result() == platform::http::wire::Coding::kOther;
    }
    case Fault::kTooLarge:
      return beast.used > limit;
    default:
      return false;
  }
}

bool finalHead(const Read& r) { return r.status < 100 || r.status >= 200 || r.status == 101; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  auto stepOf = [](std::uint8_t b) -> std::size_t { return (b & 0x40) ? 4096 : (b & 0x3F) + 1; };
  const std::size_t readStep = stepOf(data[0]);
  const bool headRequest = (data[0] & 0x80) != 0;
  const std::size_t pieceStep = stepOf(data[1]);
  const std::size_t limit = (data[1] & 0x80) ? 64 + std::size_t{data[2]} * 8 : kTransportLimit;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

  Wire wire(stream, readStep);
  std::string buf;
  ResponseHeadParser pieces(limit);
  ResponseHeadParser whole(limit);
  ResponseHeadParser inPlace(limit);
  std::size_t piecesPos = 0;
  std::size_t wholePos = 0;
  std::size_t inPlacePos = 0;
  for (int i = 0; i < kMaxHeads; ++i) {
    const Read beast = beastHead(wire, buf, limit, headRequest);
    const Read ours = ourHead(pieces, stream, piecesPos, pieceStep, headRequest);
    const Read oursWhole = ourHead(whole, stream, wholePos, stream.size(), headRequest);
    const Read oursInPlace = ourHead(inPlace, stream, inPlacePos, 0, headRequest);
    if (!same(ours, oursWhole)) {
      fuzzref::Fail("read otherwise in pieces than whole", stream.substr(0, 256));
    }
    if (!same(oursInPlace, oursWhole)) {
      fuzzref::Fail("read otherwise in place than fed", stream.substr(0, 256));
    }
    if (fuzzhead::CompareWithBeast(
            ours, beast, same,
            [&](const Read& o, const Read& b) { return deliberatelyStricter(o, b, limit); }, stream)) {
      return 0;
    }
    if (ours.end != Read::End::kAccepted || finalHead(ours)) {
      return 0;
    }
  }
  return 0;
}
