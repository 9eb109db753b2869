#include "internal/platform/signal/signal.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>

namespace platform::signal {

std::pair<Context, std::function<void()>> NotifyContext(const Context& parent,
                                                        std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [ctx, cancel] = WithCancel(parent);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The watcher polls with a short wait so that ending the watch needs no
  // signal of its own; every signal taken after the first is absorbed.
  std::thread watcher([set, stop, cancel = cancel] {
    const timespec wait{0, 50'000'000};
    while (!stop->load()) {
      if (sigtimedwait(&set, nullptr, &wait) > 0) cancel();
    }
  });

  auto end = [set, stop, cancel = cancel, w = std::make_shared<std::thread>(std::move(watcher))] {
    if (stop->exchange(true)) return;
    if (w->joinable()) w->join();
    // Take what arrived since the watcher's last wait, so unblocking does not
    // deliver it with its default effect.
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    cancel();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  };
  return {ctx, end};
}

}  // namespace platform::signal
