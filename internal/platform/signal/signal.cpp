#include "internal/platform/signal/signal.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::signal {

namespace asio = boost::asio;

struct Watch::Impl {
  explicit Impl(asio::io_context& ioc) : set(ioc) {}
  // Signals taken while no wait is pending stay queued in the set until it
  // is destroyed, which also puts back the default handling.
  asio::signal_set set;
  bool waited = false;
};

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watch::Watch(Watch&&) noexcept = default;
Watch& Watch::operator=(Watch&&) noexcept = default;
Watch::~Watch() = default;

Result<Watch> Watch::New(asio::io_context& ioc, std::initializer_list<int> signals) {
  auto impl = std::make_unique<Impl>(ioc);
  for (int s : signals) {
    boost::system::error_code ec;
    impl->set.add(s, ec);
    if (ec) {
      return Fail(Error::New("signal " + std::to_string(s) + ": " + ec.message()));
    }
  }
  return Watch(std::move(impl));
}

asio::awaitable<int> Watch::Wait() {
  if (impl_->waited) {
    co_return 0;
  }
  auto [ec, sig] = co_await impl_->set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return 0;
  }
  impl_->waited = true;
  co_return sig;
}

}  // namespace platform::signal
