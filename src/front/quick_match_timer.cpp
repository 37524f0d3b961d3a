#include "front/quick_match_timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "lobby/quick_match.hpp"
#include "lobby/sweep.hpp"

namespace qv::front {

namespace {

boost::asio::awaitable<void> quick_match_ticks(std::shared_ptr<app::AppState> app) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  // Ticks keep their 5-second grid: one that is late does not push the rest back,
  // and missed ones follow at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(app->state_lock);
      lobby::run_sweep(app->relay);
      lobby::run_matchmaker(app->relay);
    }
    next += kQuickMatchTick;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace

void start_quick_match_timer(boost::asio::any_io_executor executor, std::shared_ptr<app::AppState> app) {
  boost::asio::co_spawn(executor, quick_match_ticks(std::move(app)), boost::asio::detached);
}

}  // namespace qv::front
