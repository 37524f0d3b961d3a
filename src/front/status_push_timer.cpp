#include "front/status_push_timer.hpp"

#include <boost/asio/steady_timer.hpp>

#include <mutex>

#include "lobby/activity.hpp"

namespace qv::front {

void install_status_push_timer(boost::asio::any_io_executor executor, const std::shared_ptr<app::AppState>& app) {
  // The relay state lives inside the app state, so the waker holds it only weakly.
  std::weak_ptr<app::AppState> weak = app;
  // Called under the state lock, at most once a second: arming a timer never waits.
  app->relay.status_push.wake_after = [executor, weak](Duration delay) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
    timer->async_wait([timer, weak](const boost::system::error_code&) {
      const auto app = weak.lock();
      if (!app) return;
      std::lock_guard lock(app->state_lock);
      lobby::status_push_timer_fired(app->relay);
    });
  };
}

}  // namespace qv::front
