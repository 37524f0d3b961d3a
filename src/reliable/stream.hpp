#pragma once
// One player's ends of the reliable transport: the relay -> browser stream (a
// bounded replay buffer of numbered frames, each built once and sent again
// byte-identical after a resume) and the browser -> relay stream (what was accepted
// in order). The state lives in the player record and survives reconnections.
//
// These operations see the player only through its transport state, its
// connection handle and whether it is connected, so they know nothing of rooms.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/outbound.hpp"

namespace qv::reliable {

inline constexpr std::size_t kReplayCapacity = 512;
inline constexpr std::uint32_t kWindow = 64;
// A second gap notice for the same missing number is held back this long, so a
// browser that keeps sending past a hole is not answered once per frame.
inline constexpr auto kGapNoticeInterval = std::chrono::milliseconds(250);

// Relay -> browser frame: kind, sender id, sequence number, acknowledgement, payload.
inline constexpr std::uint8_t kFrameKind = 2;
inline constexpr std::size_t kFrameHeader = 11;

struct TransportState {
  // Relay -> browser frames not yet acknowledged, ascending and consecutive.
  std::deque<std::pair<std::uint32_t, Payload>> replay;
  std::uint32_t last_assigned = 0;  // reported to browsers as deliveryHorizon
  std::uint32_t acknowledged = 0;
  std::uint32_t transmitted = 0;
  std::uint32_t most_transmitted = 0;  // highest ever sent: what lies below is a replay
  std::uint32_t received = 0;  // browser -> relay, accepted in order
  std::uint32_t last_gap_expected = 0;
  std::optional<Instant> last_gap_at;
};

// Nothing, or one error text (a string literal) for the browser.
using Error = std::optional<std::string_view>;

// The number of the last frame created for this player, which the `room` and
// `peer_left` events report as "deliveryHorizon".
inline std::uint32_t delivery_horizon(const TransportState& s) { return s.last_assigned; }

// The buffer holds as many frames as a receiver may have outstanding; its senders
// must wait until it acknowledges some.
inline bool replay_full(const TransportState& s) { return s.replay.size() >= kReplayCapacity; }

// Numbers 1 .. 0xFFFFFFFF are used up: nothing more can be numbered for this player.
inline bool numbers_exhausted(const TransportState& s) { return s.last_assigned == 0xFFFFFFFFu; }

// Numbers the next frame for this player, builds it (with the player's current
// received value as piggy-backed acknowledgement) and keeps it in the replay
// buffer. Sends nothing. Fails with "Transport replay capacity reached".
Error append(TransportState& s, std::uint16_t sender, std::span<const std::uint8_t> payload);

// The browser holds every frame up to `n` in order. With `replay` (a browser that
// resumed on a new connection) everything after `n` is to be sent again.
Error acknowledge(TransportState& s, std::uint32_t n, bool replay);

// Hands buffered frames not yet transmitted to the player's connection, keeping at
// most 64 unacknowledged on the wire. Nothing is sent to a disconnected player.
// False when the connection's queue refused a frame (the frame stays buffered and
// is sent by a later pump).
bool pump(TransportState& s, const ConnHandle& owner, bool disconnected);

// Tells the browser which of its frame numbers the relay needs next, at most once
// per number every 250 ms. A refused send is ignored.
void gap_notice(TransportState& s, const ConnHandle& owner, std::uint32_t expected, bool wait, Instant now);

}  // namespace qv::reliable
