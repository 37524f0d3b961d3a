#pragma once
// The quick-match timer task: every 5 s, first tick at once, it takes the state
// lock, sweeps the relay state and pairs waiting quick-match entries. It runs
// until the process ends.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

#include "app/app_state.hpp"

namespace qv::front {

inline constexpr std::chrono::seconds kQuickMatchTick{5};

void start_quick_match_timer(boost::asio::any_io_executor executor, std::shared_ptr<app::AppState> app);

}  // namespace qv::front
