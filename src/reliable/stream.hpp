#pragma once
// One player's ends of the reliable transport: the relay -> browser stream (a
// bounded replay buffer of numbered frames, each built once and sent again
// byte-identical after a resume) and the browser -> relay stream (what was accepted
// in order). The state lives in the player record and survives reconnections.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "base/outbound.hpp"

namespace qv::reliable {

inline constexpr std::size_t kReplayCapacity = 512;
inline constexpr std::uint32_t kWindow = 64;

struct TransportState {
  // Relay -> browser frames not yet acknowledged, ascending and consecutive.
  std::deque<std::pair<std::uint32_t, Payload>> replay;
  std::uint32_t last_assigned = 0;  // reported to browsers as deliveryHorizon
  std::uint32_t acknowledged = 0;
  std::uint32_t transmitted = 0;
  std::uint32_t received = 0;  // browser -> relay, accepted in order
  std::uint32_t last_gap_expected = 0;
  std::optional<Instant> last_gap_at;
};

}  // namespace qv::reliable
