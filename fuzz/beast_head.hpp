#pragma once
// What the differential head targets share: Beast's parser keeping a head's
// start line and fields, the put of what a read brought into it, and the
// feed of ours in pieces with the checks every feed must pass.
//
// Thread safety: none needed; a fuzz target runs one input at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz/dns_reference.hpp"

namespace fuzzhead {

namespace bhttp = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Beast's parser with the callbacks the server's and the transport's
// parsers had: the start line and the fields, no body.
template <bool IsRequest>
class BeastParser final : public bhttp::basic_parser<IsRequest> {
 public:
  std::string method;  // a request's
  std::string target;  // a request's
  int status = 0;      // a response's
  std::string reason;  // a response's
  int version = 0;
  Fields fields;

 private:
  using Text = boost::beast::string_view;
  void on_request_impl(bhttp::verb, Text m, Text t, int v, boost::system::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int code, Text r, int v, boost::system::error_code&) override {
    status = code;
    version = v;
    reason.assign(r.data(), r.size());
  }
  void on_field_impl(bhttp::field, Text name, Text value, boost::system::error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(Text, boost::system::error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, Text, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, Text, boost::system::error_code&) override { return 0; }
  void on_finish_impl(boost::system::error_code&) override {}
};

enum class Put { kMore, kDone, kRefused, kTooLarge };

// Puts what buf holds into p until its head is done or it needs more,
// dropping from buf and counting in used what it took.
template <bool IsRequest>
Put PutBuffered(BeastParser<IsRequest>& p, std::string& buf, std::size_t& used) {
  while (!p.is_header_done()) {
    if (buf.empty()) {
      return Put::kMore;
    }
    boost::system::error_code ec;
    const std::size_t n = p.put(boost::asio::buffer(buf), ec);
    buf.erase(0, n);
    used += n;
    if (ec == bhttp::error::header_limit) {
      return Put::kTooLarge;
    }
    if (ec == bhttp::error::need_more) {
      return Put::kMore;
    }
    if (ec) {
      return Put::kRefused;
    }
  }
  return Put::kDone;
}

// Feeds ours stream[pos...] in pieces of step bytes until it is done or
// failed, moving pos on by what it took; returns what it took. It must
// never take more than a piece, nor leave bytes of one while it needs more.
template <class Parser>
std::size_t FeedPieces(Parser& p, std::string_view stream, std::size_t& pos, std::size_t step) {
  std::size_t used = 0;
  while (pos < stream.size()) {
    const std::string_view piece = stream.substr(pos, step);
    const std::size_t n = p.Feed(piece);
    pos += n;
    used += n;
    if (n > piece.size()) {
      fuzzref::Fail("took more than it was given", stream.substr(0, 256));
    }
    if (p.State() == Parser::Phase::kDone || p.State() == Parser::Phase::kFailed) {
      break;
    }
    if (n < piece.size()) {
      fuzzref::Fail("left bytes while it needs more", stream.substr(0, 256));
    }
  }
  return used;
}

// Ours against Beast on one head read: a head ours accepts Beast must
// accept and read the same (same(ours, beast)); one ours refuses while Beast
// accepts it must break a rule ours keeps deliberately (stricter(ours,
// beast)). Returns whether ours refused a head Beast accepted.
template <class Read, class Same, class Stricter>
bool CompareWithBeast(const Read& ours, const Read& beast, Same same, Stricter stricter,
                      std::string_view stream) {
  if (ours.end == Read::End::kAccepted) {
    if (beast.end != Read::End::kAccepted) {
      fuzzref::Fail("accepted a head Beast refuses", stream.substr(0, 256));
    }
    if (!same(ours, beast)) {
      fuzzref::Fail("read a head otherwise than Beast", stream.substr(0, 256));
    }
    return false;
  }
  if (beast.end != Read::End::kAccepted) {
    return false;
  }
  if (!stricter(ours, beast)) {
    fuzzref::Fail("refused a head Beast accepts", stream.substr(0, 256));
  }
  return true;
}

}  // namespace fuzzhead
