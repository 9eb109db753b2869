#pragma once
// The byte rules of HTTP/1.1 heads, written once for the server, the
// transport, the body decoder and the proxy: tokens, field names and values,
// comma-separated lists, optional white space, Content-Length, transfer
// codings, chunk framing, request and response head writing, the server's
// canned replies, and error texts (the byte classes and lists are in
// token.hpp, which this includes). Host and port rules are in
// platform/authority. Callers decide what a message holds and how it is
// framed; these functions only check and write it. Written values have
// their line breaks flattened so a field can never forge another. No Asio
// here.
// Thread safety: HttpDate keeps a per-thread cache; the canned replies are
// made once, on first use, by any thread; the rest is pure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/token.hpp"

namespace platform::http::wire {

// How far HeadEnd has looked into a head that is still coming.
struct HeadScan {
  std::size_t scanned = 0;  // bytes looked at
  std::size_t lines = 0;    // line feeds among them
};
// The end of the message head at the start of in (just past the empty line
// that ends it), or npos when it has not all come. scan holds what earlier
// calls for the same head found, and is updated: each byte is looked at
// about once, however many reads a head takes. Once the end is found,
// scan.lines is the head's line count, its empty last line included.
std::size_t HeadEnd(std::string_view in, HeadScan& scan) noexcept;

// What the Transfer-Encoding fields of a head ask for, all of them together.
// Only chunked alone can be taken apart and passed on: any other list would
// reach the far side without its coding, as if it were the content itself.
enum class Coding : std::uint8_t {
  kNone,     // no Transfer-Encoding field
  kChunked,  // "chunked" alone
  kOther,    // anything else: another coding, chunked twice, an empty list
};
// Added up one Transfer-Encoding value at a time, as a parser reads the
// fields.
class TransferCodings {
 public:
  void Add(std::string_view value);
  Coding Result() const noexcept;

 private:
  bool seen_ = false;
  int codings_ = 0;
  bool lastChunked_ = false;
};

// A Content-Length value: decimal digits only (no sign, white space or
// list), up to 2^64 - 1. Nothing when it is anything else.
std::optional<std::uint64_t> ParseLength(std::string_view v) noexcept;

void AppendDecimal(std::string& out, std::uint64_t v);
// Appends an IPv4 address (its four bytes in network order) as a dotted
// quad, "192.0.2.1", as inet_ntop(3) writes it, without the formatted
// print that inet_ntop spends over a thousand instructions on.
void AppendIPv4(std::string& out, const std::array<unsigned char, 4>& bytes);

// Appends "name: value\r\n", line breaks in value turned into spaces.
// False when value held CR, LF or NUL (what NoLineBreak refuses), for a
// caller that refuses such values: the one scan serves both.
bool AppendField(std::string& out, std::string_view name, std::string_view value);

// The end of f's line when h.Received() holds it exactly as AppendField
// writes it ("name: value\r\n", one space, nothing trimmed, nothing
// folded), so that those bytes can go out as they came; nullptr for any
// other field: one built or changed after the head came, or whose line
// reads otherwise. A received line holds no line break inside its value
// (Header::AddReceived), which AppendField would have flattened.
inline const char* ReceivedLine(std::string_view received, const Header::Field& f) noexcept {
  const char* p = f.name.data();
  const std::size_t n = f.name.size();
  const std::size_t v = f.value.size();
  // Below received, the difference wraps to a value past any size.
  const auto at = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(received.data());
  if (n == 0 || at > received.size() || received.size() - at < n + v + 4) {
    return nullptr;
  }
  if (f.value.data() != p + n + 2 || p[n] != ':' || p[n + 1] != ' ' || p[n + 2 + v] != '\r' ||
      p[n + 3 + v] != '\n') {
    return nullptr;
  }
  return p + n + v + 4;
}

// Appends the fields of h for which keep(field) is true, each as
// AppendField writes it. A field whose line came that way (ReceivedLine) is
// not written anew: lines that lie next to each other in the bytes that came
// go out in one copy, and a field left out ends the run. Every other field
// goes to write(field), which writes it from its name and value; when it
// returns false, so does AppendFields, at once.
template <class Keep, class Write>
bool AppendFields(std::string& out, const Header& h, Keep&& keep, Write&& write) {
  const std::string_view received = h.Received();
  const char* from = nullptr;
  const char* to = nullptr;
  for (const auto& f : h) {
    if (!keep(f)) {
      continue;
    }
    if (const char* end = ReceivedLine(received, f)) {
      if (f.name.data() != to) {
        if (from != nullptr) {
          out.append(from, to);
        }
        from = f.name.data();
      }
      to = end;
      continue;
    }
    if (from != nullptr) {
      out.append(from, to);
      from = nullptr;
      to = nullptr;
    }
    if (!write(f)) {
      return false;
    }
  }
  if (from != nullptr) {
    out.append(from, to);
  }
  return true;
}

// Chunked framing. A chunk goes out as its size line, its bytes and
// kChunkEnd; the body ends with the last chunk and the trailer section.
inline constexpr std::size_t kChunkSizeLineBytes = 18;  // 16 hex digits and CRLF
inline constexpr std::string_view kChunkEnd = "\r\n";
// Writes the size line of a chunk of n bytes ("1a\r\n") at line, which has
// room for kChunkSizeLineBytes; returns its length.
std::size_t WriteChunkSizeLine(char* line, std::uint64_t n) noexcept;
// Appends the last chunk, the trailer fields and the blank line. A field
// whose name is no token or whose value holds CR, LF or NUL is left out:
// a trailer is not the place to mend a value.
void AppendLastChunk(std::string& out, const Header& trailer);

struct HeadFraming {
  bool final = true;                           // false for a 1xx head: fields go out exactly as set
  std::optional<std::uint64_t> contentLength;  // written instead of the handler's
  bool chunked = false;
  bool close = false;        // "Connection: close" replaces the handler's Connection fields
  bool keepAlive10 = false;  // "Connection: keep-alive" for a kept HTTP/1.0 client
};

// Appends status line, fields (those whose name is no token are left out)
// and the blank line to out.
void AppendResponseHead(std::string& out, int status, const Header& h, const HeadFraming& f);

// What a request head holds besides its Host field's value and its framing.
struct RequestHead {
  std::string_view method;
  std::string_view target;         // as on the request line
  std::string_view host;           // the Host field
  const Header* header = nullptr;  // every other field; Host and framing fields in it are left out
  bool acceptGzip = false;         // adds "Accept-Encoding: gzip"
  bool body = false;
  std::optional<std::uint64_t> contentLength;  // with a body: its length, nothing for chunked
};
// Writes the request line, Host, the fields, the framing and the blank line
// into out (its room is reused). A body of methods that take one is
// declared empty when there is none. An error, and out unusable, when a part
// would break the framing: a method that is no token, a target with a space
// or control byte, a host with a space or line break, a field whose name is
// no token or whose value holds CR, LF or NUL.
Error WriteRequestHead(std::string& out, const RequestHead& r);

// The reply to a request the server will not read to its end: status line,
// a plain-text type, "Connection: close" and the code with its reason as
// the body, which the close ends. For 405, 431 and 503; any other status
// gets 400's. Made once per process.
std::string_view ClosingReply(int status);
// "HTTP/1.1 100 Continue" and the blank line, as AppendResponseHead writes
// a bare 100. Made once per process.
std::string_view ContinueHead();

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, formatted once per second per thread.
std::string_view HttpDate();

}  // namespace platform::http::wire
