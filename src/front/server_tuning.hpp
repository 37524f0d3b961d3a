#pragma once
// The limits the relay's own servers run with, and the switches that let the
// integration tests reach them in a moment instead of in half a minute.
//
// QUORVANTIS_TEST_FRONT_LIMITS, read once at start, shortens them for tests; it
// is a comma-separated list of name=value pairs, times in milliseconds:
//   request_ms, stop_deadline_ms, waiting_grace_ms, idle_bound,
//   handshakes_per_second, metrics_cache_ms, and fail_allocation
//   (app/allocation_failure.hpp).
// Operators never set it; unknown names are ignored.
#include <chrono>

#include "front/http_server.hpp"

namespace qv::app {
struct AppState;
}

namespace qv::front {

inline constexpr const char* kTestLimitsVariable = "QUORVANTIS_TEST_FRONT_LIMITS";

// The relay router's server (public listener and the home relay's TLS server):
// connections per client address as the WebSocket connections are bounded, TLS
// handshakes per address and second.
ServerLimits relay_server_limits(const app::AppState& app);

// The metrics listener: a handful of scrapers at most.
ServerLimits metrics_server_limits();

// How long one rendering of /metrics is served before the next is made.
std::chrono::steady_clock::duration metrics_cache_period();

}  // namespace qv::front
