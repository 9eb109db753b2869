#include "internal/reverseproxy/adapter/storage/file/store.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <cstdio>

#include "internal/platform/fs/fs.hpp"

namespace reverseproxy::adapter::storage::file {
namespace {

using platform::Error;
namespace fs = platform::fs;

bool byHostname(const Route& a, const Route& b) { return a.Hostname < b.Hostname; }

// Key comparison without regard to letter case: ASCII letters, plus the two
// non-ASCII letters whose simple case folding reaches an ASCII one (the long
// s and the Kelvin sign), the folding the route file has always been read with.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out += 's';
      i += 1;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(std::tolower(c));
    }
  }
  return out;
}

// Exact first, then without regard to case.
bool keyMatches(std::string_view key, std::string_view field) {
  return key == field || foldKey(key) == foldKey(field);
}

// SAX handler that fills the route list. Values of unknown keys are skipped
// whole. A value of the wrong type is remembered (the first one only) and
// skipped, and parsing goes on, so that a syntax error later in the text is
// what gets reported: the text must be JSON before its content is judged.
class Decoder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ErrorCode = boost::json::error_code;
  using Text = boost::json::string_view;

  std::vector<Route> routes;
  std::string typeError;

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }

  bool on_object_begin(ErrorCode&) {
    if (skipDepth_ > 0) {
      return ++skipDepth_, true;
    }
    switch (next_) {
      case Slot::kTop:
        frames_.push_back(Frame::kTop);
        break;
      case Slot::kEntry:
        routes.emplace_back();
        frames_.push_back(Frame::kEntry);
        break;
      default:
        mismatch("object");
        skipDepth_ = 1;
    }
    return true;
  }
  bool on_object_end(std::size_t, ErrorCode&) { return endContainer(); }

  bool on_array_begin(ErrorCode&) {
    if (skipDepth_ > 0) {
      return ++skipDepth_, true;
    }
    if (next_ == Slot::kRoutes) {
      // A repeated "routes" key replaces what the earlier one gave.
      routes.clear();
      frames_.push_back(Frame::kRoutes);
      next_ = Slot::kEntry;
      return true;
    }
    mismatch("array");
    skipDepth_ = 1;
    return true;
  }
  bool on_array_end(std::size_t, ErrorCode&) { return endContainer(); }

  bool on_key_part(Text s, std::size_t, ErrorCode&) {
    if (skipDepth_ == 0) {
      key_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_key(Text s, std::size_t, ErrorCode&) {
    if (skipDepth_ > 0) {
      return true;
    }
    key_.append(s.data(), s.size());
    next_ = Slot::kSkip;
    if (frames_.back() == Frame::kTop) {
      if (keyMatches(key_, "routes")) {
        next_ = Slot::kRoutes;
      }
    } else if (keyMatches(key_, "Hostname")) {
      next_ = Slot::kHostname;
    } else if (keyMatches(key_, "Port")) {
      next_ = Slot::kPort;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(Text s, std::size_t, ErrorCode&) {
    if (skipDepth_ == 0 && next_ == Slot::kHostname) {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(Text s, std::size_t, ErrorCode&) {
    if (skipDepth_ > 0) {
      return true;
    }
    if (next_ == Slot::kHostname) {
      text_.append(s.data(), s.size());
      routes.back().Hostname = std::move(text_);
      text_.clear();
    } else {
      mismatch("string");
    }
    return afterValue();
  }

  bool on_number_part(Text s, ErrorCode&) {
    if (skipDepth_ == 0 && next_ == Slot::kPort) {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_int64(std::int64_t, Text s, ErrorCode&) { return number(s); }
  bool on_uint64(std::uint64_t, Text s, ErrorCode&) { return number(s); }
  bool on_double(double, Text s, ErrorCode&) { return number(s); }

  bool on_bool(bool, ErrorCode&) {
    if (skipDepth_ > 0) {
      return true;
    }
    mismatch("bool");
    return afterValue();
  }
  // null leaves the target as it is, except that a null "routes" means no
  // routes and a null entry is an empty route (which NewRoute then refuses).
  bool on_null(ErrorCode&) {
    if (skipDepth_ > 0) {
      return true;
    }
    if (next_ == Slot::kRoutes) {
      routes.clear();
    }
    if (next_ == Slot::kEntry) {
      routes.emplace_back();
    }
    return afterValue();
  }

  bool on_comment_part(Text, ErrorCode&) { return true; }
  bool on_comment(Text, ErrorCode&) { return true; }

 private:
  enum class Slot { kTop, kRoutes, kEntry, kHostname, kPort, kSkip };
  enum class Frame { kTop, kRoutes, kEntry };

  static const char* slotName(Slot s) {
    switch (s) {
      case Slot::kTop:
        return "route file document";
      case Slot::kRoutes:
        return "routes";
      case Slot::kEntry:
        return "route";
      case Slot::kHostname:
        return "Hostname";
      case Slot::kPort:
        return "Port";
      case Slot::kSkip:
        break;
    }
    return "";
  }

  void mismatch(std::string_view kind, std::string_view raw = {}) {
    if (next_ == Slot::kSkip || !typeError.empty()) {
      return;
    }
    typeError = "json: cannot unmarshal ";
    typeError.append(kind);
    if (!raw.empty()) {
      typeError.append(" ").append(raw);
    }
    typeError.append(" into ").append(slotName(next_));
    if (next_ == Slot::kPort) {
      typeError.append(" (an integer from 0 to 65535)");
    }
  }

  bool number(Text s) {
    if (skipDepth_ > 0) {
      return true;
    }
    if (next_ != Slot::kPort) {
      mismatch("number");
      return afterValue();
    }
    text_.append(s.data(), s.size());
    // Only plain digits: no sign, fraction or exponent, and at most 65535.
    bool ok = !text_.empty() && text_.size() <= 5 &&
              std::ranges::all_of(text_, [](char c) { return c >= '0' && c <= '9'; });
    unsigned long value = ok ? std::stoul(text_) : 0;
    if (!ok || value > 65535) {
      mismatch("number", text_);
    } else {
      routes.back().Port = static_cast<std::uint16_t>(value);
    }
    text_.clear();
    return afterValue();
  }

  bool endContainer() {
    if (skipDepth_ > 0) {
      if (--skipDepth_ > 0) {
        return true;
      }
    } else {
      frames_.pop_back();
    }
    return afterValue();
  }

  // What the next value fills once one value is complete.
  bool afterValue() {
    if (!frames_.empty() && frames_.back() == Frame::kRoutes) {
      next_ = Slot::kEntry;
    } else {
      next_ = Slot::kSkip;  // replaced by the next key, or nothing follows
    }
    return true;
  }

  Slot next_ = Slot::kTop;
  std::vector<Frame> frames_;
  std::size_t skipDepth_ = 0;
  std::string key_;
  std::string text_;
};

// How the route file is replaced: its temporary files are .routes-<n>.tmp.
fs::ReplaceOptions replaceOptions() { return {.tempPrefix = ".routes-", .tempSuffix = ".tmp", .mode = 0600}; }

Error decodeError(std::string message) { return Error::New("json: " + std::move(message)); }

// What each failed step of the replacement is called in the store's errors;
// a failed chmod has always been reported bare.
std::string_view replaceStepName(fs::ReplaceStep step) {
  switch (step) {
    case fs::ReplaceStep::kCreateTemp:
      return "create temporary route file";
    case fs::ReplaceStep::kChown:
      return "set route file owner";
    case fs::ReplaceStep::kWrite:
      return "write route file";
    case fs::ReplaceStep::kSync:
      return "sync route file";
    case fs::ReplaceStep::kClose:
      return "close temporary route file";
    case fs::ReplaceStep::kRename:
      return "replace route file";
    case fs::ReplaceStep::kSyncDir:
      return "sync route file directory";
    case fs::ReplaceStep::kChmod:
    case fs::ReplaceStep::kNone:
      break;
  }
  return {};
}

}  // namespace

std::string encodeDocument(const std::vector<Route>& routes) {
  if (routes.empty()) {
    return "{\n  \"routes\": []\n}\n";
  }
  std::string out = "{\n  \"routes\": [\n";
  for (size_t i = 0; i < routes.size(); ++i) {
    out += "    {\n      \"Hostname\": \"";
    // Canonical hostnames need no escaping; anything else is escaped so the
    // file stays valid JSON whatever a caller passes.
    for (unsigned char c : routes[i].Hostname) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += "\",\n      \"Port\": ";
    out += std::to_string(routes[i].Port);
    out += i + 1 < routes.size() ? "\n    },\n" : "\n    }\n";
  }
  out += "  ]\n}\n";
  return out;
}

platform::Result<std::vector<Route>> decodeDocument(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  // Hostnames are judged by the hostname rules, which read a byte that is
  // not UTF-8 as U+FFFD; the decoder passes such bytes on.
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<Decoder> parser(opts);
  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) {
      return platform::Fail(decodeError("unexpected end of JSON input"));
    }
    return platform::Fail(decodeError(ec.message() + " at offset " + std::to_string(used)));
  }
  if (used != text.size()) {
    return platform::Fail(
        decodeError("invalid text after top-level value at offset " + std::to_string(used)));
  }
  Decoder& d = parser.handler();
  if (!d.typeError.empty()) {
    return platform::Fail(Error::New(d.typeError));
  }
  return std::move(d.routes);
}

platform::Result<std::unique_ptr<Store>> Store::New(std::string path) {
  if (path.empty()) {
    return platform::Fail(Error::New("route file path must not be empty"));
  }
  return std::unique_ptr<Store>(new Store(std::move(path)));
}

platform::Result<std::unique_ptr<Store>> New(std::string path) { return Store::New(std::move(path)); }

platform::Error Store::Close() { return {}; }

platform::Result<std::vector<Route>> Store::List(const platform::Context& ctx) {
  if (Error err = ctx.Err()) {
    return platform::Fail(err);
  }
  std::lock_guard lock(mu_);
  return readLocked();
}

platform::Error Store::modify(const platform::Context& ctx,
                              const std::function<Error(std::vector<Route>&)>& change) {
  if (Error err = ctx.Err()) {
    return err;
  }
  std::lock_guard lock(mu_);
  // A directory that does not exist needs no lock: nothing can be written
  // there, and the operation fails or finds nothing by itself.
  auto dirLock = fs::DirLock::Acquire(fs::DirOf(path_));
  if (!dirLock && !platform::Is(dirLock.error(), fs::ErrNotExist) &&
      !platform::Is(dirLock.error(), fs::ErrNotDir)) {
    return Error::Wrap("lock route file directory", dirLock.error());
  }
  if (dirLock) {
    // Every writer holds this lock while its temporary file exists, so any
    // left here is a dead writer's (a command killed before its rename).
    // Clearing them is housekeeping: a failure to do so is not the change's.
    (void)fs::RemoveTemporaryFiles(fs::DirOf(path_), replaceOptions());
  }
  auto routes = readLocked();
  if (!routes) {
    return routes.error();
  }
  if (Error err = change(*routes)) {
    return err;
  }
  return writeLocked(*routes);
}

platform::Error Store::Add(const platform::Context& ctx, const Route& route) {
  return modify(ctx, [&](std::vector<Route>& routes) -> Error {
    for (const Route& r : routes) {
      if (r.Hostname == route.Hostname) {
        return ports::ErrRouteAlreadyExists;
      }
    }
    routes.push_back(route);
    return {};
  });
}

platform::Error Store::Update(const platform::Context& ctx, const Route& route) {
  return modify(ctx, [&](std::vector<Route>& routes) -> Error {
    auto it = std::ranges::find_if(routes, [&](const Route& r) { return r.Hostname == route.Hostname; });
    if (it == routes.end()) {
      return ports::ErrRouteNotFound;
    }
    *it = route;
    return {};
  });
}

platform::Error Store::Delete(const platform::Context& ctx, std::string_view hostname) {
  return modify(ctx, [&](std::vector<Route>& routes) -> Error {
    auto it = std::ranges::find_if(routes, [&](const Route& r) { return r.Hostname == hostname; });
    if (it == routes.end()) {
      return ports::ErrRouteNotFound;
    }
    routes.erase(it);
    return {};
  });
}

platform::Result<std::vector<Route>> Store::readLocked() {
  auto text = fs::ReadFile(path_);
  if (!text) {
    // Only a missing file (or missing directory on the way) means "no routes
    // yet"; a path through a regular file is an error like any other.
    if (platform::Is(text.error(), fs::ErrNotExist)) {
      return std::vector<Route>{};
    }
    return platform::Fail(Error::Wrap("read route file", text.error()));
  }

  auto raw = decodeDocument(*text);
  if (!raw) {
    return platform::Fail(Error::Wrap("decode route file", raw.error()));
  }
  std::vector<Route> routes;
  routes.reserve(raw->size());
  for (size_t i = 0; i < raw->size(); ++i) {
    auto r = domain::NewRoute((*raw)[i].Hostname, (*raw)[i].Port);
    if (!r) {
      return platform::Fail(Error::Wrap("invalid route " + std::to_string(i + 1), r.error()));
    }
    routes.push_back(std::move(*r));
  }
  // Stable, so that of two entries with one hostname the one first in the
  // file stays first (and is the one Update changes).
  std::ranges::stable_sort(routes, byHostname);
  return routes;
}

platform::Error Store::writeLocked(std::vector<Route>& routes) {
  std::ranges::stable_sort(routes, byHostname);
  // Encoding plain records cannot fail, so there is no "encode route file" error.
  const std::string text = encodeDocument(routes);

  auto failure = fs::ReplaceFile(path_, text, replaceOptions());
  if (!failure) {
    return {};
  }
  std::string_view step = replaceStepName(failure.step);
  return step.empty() ? failure.cause : Error::Wrap(step, failure.cause);
}

}  // namespace reverseproxy::adapter::storage::file
