#pragma once
// The Prometheus text format (version 0.0.4) of the relay's metrics: a pure
// function of one snapshot, so the format is tested without sockets.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/relay_counters.hpp"

namespace qv::front {

// What a scrape reads besides the counters: gauges taken from the relay state
// under the lock, and figures of the process.
struct MetricsSnapshot {
  std::uint64_t connections_open = 0;
  std::uint64_t connections_limit = 0;
  std::uint64_t rooms_lobby = 0, rooms_playing = 0;
  std::uint64_t rooms_limit = 0;
  std::uint64_t players_connected = 0, players_disconnected = 0;
  std::uint64_t quick_queue_length = 0;
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t open_fds = 0;
  bool process_known = false;  // false where /proc could not be read
  double start_time_seconds = 0;  // Unix time the process started; 0 when unknown
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string render_metrics(const base::RelayCounters& counters, const MetricsSnapshot& snapshot,
                           std::string_view version, std::string_view compiler);

}  // namespace qv::front
