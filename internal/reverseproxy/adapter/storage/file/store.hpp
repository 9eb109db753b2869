#pragma once
// The route file store: the route list kept in one JSON file.
//
// Every operation reads the file afresh; every change rewrites it whole
// through a temporary file in the same directory (written, flushed to disk,
// renamed over the route file, directory flushed), so readers see the old or
// the new content, never a mixture. The new file is mode 0600 and keeps the
// owner and group of the file it replaces (a first file gets the
// directory's) where the process may set them, so a change made as root
// leaves the file readable by the service that owns it. The store caches
// nothing between calls.
//
// Thread safety: one lock per Store serialises its operations. Add, Update
// and Delete also hold an exclusive flock(2) on the route file's directory
// for their whole read-modify-write, so changes from separate processes on
// one route file are not lost; under that lock they also remove the
// temporary files (.routes-<n>.tmp) of writers that died before their
// rename. List takes no cross-process lock: a rename already gives it a
// consistent file.
//
// Errors: the context's own error on entry; ErrRouteAlreadyExists and
// ErrRouteNotFound unwrapped; otherwise "<step>: <cause>" errors whose
// causes name the failed system call and path.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/error.hpp"
#include "internal/reverseproxy/ports/ports.hpp"

namespace reverseproxy::adapter::storage::file {

using domain::Route;

class Store : public ports::RouteStore {
 public:
  // A store for path, used exactly as given (relative paths resolve against
  // the working directory at each operation). Refuses an empty path; touches
  // no file.
  static platform::Result<std::unique_ptr<Store>> New(std::string path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  platform::Error Add(const platform::Context& ctx, const Route& route) override;
  // Does nothing; the store holds nothing open between operations.
  platform::Error Close() override;
  // Removes the first route with exactly this hostname and rewrites the file.
  platform::Error Delete(const platform::Context& ctx, std::string_view hostname) override;
  // Every route, normalised, in ascending hostname order.
  platform::Result<std::vector<Route>> List(const platform::Context& ctx) override;
  // Changes the port of the first route with the route's hostname.
  platform::Error Update(const platform::Context& ctx, const Route& route) override;

 private:
  explicit Store(std::string p) : path_(std::move(p)) {}

  // The caller holds mu_.
  platform::Result<std::vector<Route>> readLocked();
  // The caller holds mu_. Sorts routes in place.
  platform::Error writeLocked(std::vector<Route>& routes);
  // The read-modify-write of Add, Update and Delete: under mu_ and the
  // directory lock, reads the routes, lets change edit them (its error ends
  // the operation untouched) and writes them back.
  platform::Error modify(const platform::Context& ctx,
                         const std::function<platform::Error(std::vector<Route>&)>& change);

  const std::string path_;
  std::mutex mu_;
};

// Same as Store::New.
platform::Result<std::unique_ptr<Store>> New(std::string path);

// The route file content for routes, which must already be sorted: the
// fixed indented layout, ending in one line feed.
std::string encodeDocument(const std::vector<Route>& routes);

// Parses route file content into raw entries (hostname and port as found,
// not validated); the error's message is the decoder's.
platform::Result<std::vector<Route>> decodeDocument(std::string_view text);

}  // namespace reverseproxy::adapter::storage::file
