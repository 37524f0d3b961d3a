#pragma once
// The one-shot timer behind paced status pushes: when the lobby defers a push to
// the end of its second, this waits that long and sends it under the state lock.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "app/app_state.hpp"

namespace qv::front {

// Installs the waker in the relay state; call before any connection is served.
void install_status_push_timer(boost::asio::any_io_executor executor, const std::shared_ptr<app::AppState>& app);

}  // namespace qv::front
