#include "front/shutdown.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/relay_events.hpp"

namespace qv::front {

namespace {

using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Process-wide: there is one set of signals per process.
struct ShutdownState {
  std::mutex mutex;
  bool fired = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::unique_ptr<boost::asio::signal_set> signals;
};

ShutdownState& state() {
  static ShutdownState s;
  return s;
}

// Returns false when the shutdown had already begun.
bool fire() {
  auto& s = state();
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(s.mutex);
    if (s.fired) return false;
    s.fired = true;
    waiters.swap(s.waiters);
  }
  // Each channel holds one message, so a waiter that has not started receiving
  // yet still finds it.
  for (auto& w : waiters) w->try_send(boost::system::error_code{});
  return true;
}

// A second Ctrl+C means "now": whoever presses it does not want to wait up to
// the request timeout for slow exchanges to drain. The process ends the way an
// untrapped signal ends it, so a shell or a service manager sees the signal.
[[noreturn]] void end_at_once(int signal_number) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);  // only if the signal could not end the process
}

// The signal set stays in the process-wide state, so the handler may keep a
// plain pointer to it; it waits again after every signal.
void wait_for_signal(boost::asio::signal_set* signals) {
  signals->async_wait([signals](const boost::system::error_code& error, int signal_number) {
    if (error) return;
    try {
      if (!fire()) end_at_once(signal_number);
      base::shutdown_begun(signal_number);
      wait_for_signal(signals);
    } catch (const std::bad_alloc&) {
      end_stop_at_once();
    }
  });
}

}  // namespace

void install_shutdown_signal(boost::asio::any_io_executor executor) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.signals) return;
  auto signals = std::make_unique<boost::asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) throw std::runtime_error("install SIGTERM handler: " + ec.message());
  signals->add(SIGINT, ec);
  if (ec) throw std::runtime_error("install SIGINT handler: " + ec.message());
  wait_for_signal(signals.get());
  s.signals = std::move(signals);
}

boost::asio::awaitable<void> shutdown_signal() {
  auto& s = state();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor, 1);
  {
    std::lock_guard lock(s.mutex);
    if (s.fired) co_return;
    s.waiters.push_back(waiter);
  }
  boost::system::error_code ec;
  co_await waiter->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

bool shutdown_requested() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.fired;
}

void request_shutdown() { fire(); }

void end_stop_at_once() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace qv::front
