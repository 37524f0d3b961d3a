#pragma once
// Everything the relay knows about browsers, visitors, rooms, seats and matches:
// one record guarded by the one state lock. Its tables keep their own rules (a
// room goes only in a way every seat notices; the sweep walks a table only when
// something in it may be due); handlers are free functions that take the record,
// and none holds a reference to a room or player across calls.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "base/random.hpp"
#include "limits/address_caps.hpp"
#include "lobby/records.hpp"
#include "lobby/room_table.hpp"
#include "lobby/visitor_table.hpp"

namespace qv::lobby {

// The status summary goes to every registered connection; at capacity a burst of
// changes would send it many times a second to hundreds of connections. It goes out
// at once after a quiet second and otherwise once, with the latest summary, when
// that second ends. The core has no timers: `wake_after` (set by the shell) is told
// how long to wait before calling `status_push_timer_fired`.
struct StatusPushPacing {
  std::optional<Instant> last_push;  // of the last push that went out
  bool deferred = false;             // a push is owed at last_push + 1 s
  bool timer_armed = false;          // wake_after was called and has not fired yet
  std::function<void(Duration)> wake_after;
};

struct RelayState {
  RelayState(Clock& clock, RandomSource& random) : clock(&clock), random(&random) {}

  Clock* clock;
  RandomSource* random;

  std::vector<QuickEntry> quick_queue;  // oldest first, at most 128
  RoomTable rooms;                      // by room code, at most 64
  VisitorTable visitors;                // presence, last seen and activity
  // Set by every start-up path and never cleared: voice and quick matchmaking are
  // refused and voice is switched off in room settings while it is set.
  bool community_relay = true;
  // Rooms one client address may host at once (ClientAddress of the host seat's
  // connection); set once at start-up.
  std::size_t max_rooms_per_address = kDefaultRoomsPerAddress;
  // Rooms the clients of one IPv6 /48 may host at once; set once at start-up.
  std::size_t max_rooms_per_ipv6_48 = limits::default_per_ipv6_48(kDefaultRoomsPerAddress);
  StatusPushPacing status_push;

  Instant now() const { return clock->now(); }
};

// Map look-ups by room code; nothing when the room is gone.
inline Room* find_room(RelayState& state, std::string_view code) { return state.rooms.find(code); }
inline const Room* find_room(const RelayState& state, std::string_view code) { return state.rooms.find(code); }

// Nothing on success, or the one error text that becomes the `error` event. Every
// text is a string literal, so a refusal allocates nothing.
using Result = std::optional<std::string_view>;
inline constexpr Result kOk = std::nullopt;

}  // namespace qv::lobby
