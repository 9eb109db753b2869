#pragma once
// Signal notification: a context cancelled by the first of the given
// signals. The signals are blocked in the calling thread (and so in every
// thread started after the call) and taken by a watcher thread; further
// signals are absorbed until the watch ends.
//
// Call from the main thread before other threads are started.

#include <functional>
#include <initializer_list>
#include <utility>

#include "internal/platform/context/context.hpp"

namespace platform::signal {

// The context and the function that ends the watch (restoring the default
// handling of the signals). Call the function on every way out.
std::pair<Context, std::function<void()>> NotifyContext(const Context& parent,
                                                        std::initializer_list<int> signals);

}  // namespace platform::signal
