#pragma once
// The optional metrics listener: when QUORVANTIS_METRICS_BIND is set, a plain-HTTP
// server of its own answers GET /metrics in the Prometheus text format. The relay
// router never serves /metrics, so a proxy in front of the relay cannot expose it.
// A scrape is answered from a rendering at most a quarter of a second old, and the
// listener holds a few dozen connections at most.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "front/metrics_text.hpp"

namespace qv::app {
struct AppState;
}

namespace qv::front {

inline constexpr const char* kMetricsBindVariable = "QUORVANTIS_METRICS_BIND";

// Reads the relay state under the lock (rooms, players, the quick queue) and the
// process's own figures from /proc.
MetricsSnapshot take_metrics_snapshot(app::AppState& app);

// Binds `bind_text` and serves /metrics as a task of its own until the process
// ends. A bind that fails is written to standard error as
// "bind metrics listener: <reason>" and gives false: the relay must not start.
// `taken`: the listening socket an upgrade handed over, used instead of binding.
boost::asio::awaitable<bool> start_metrics_listener(
    std::shared_ptr<app::AppState> app, std::string bind_text,
    std::optional<boost::asio::ip::tcp::acceptor> taken = std::nullopt);

}  // namespace qv::front
