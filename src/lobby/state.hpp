#pragma once
// Everything the relay knows about browsers, visitors, rooms, seats and matches:
// one plain record guarded by the one state lock. Handlers are free functions that
// take it; none holds a reference to a room or player across calls.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "base/random.hpp"
#include "limits/address_caps.hpp"
#include "reliable/stream.hpp"
#include "wire/records.hpp"

namespace qv::lobby {

inline constexpr std::size_t kMaxRooms = 64;
inline constexpr std::size_t kDefaultRoomsPerAddress = 8;
inline constexpr std::uint64_t kMaxPlayers = 6;
inline constexpr std::size_t kQuickQueueLimit = 128;
inline constexpr std::uint16_t kNoMorePlayerIds = 65535;
inline constexpr auto kLobbyReconnectWindow = std::chrono::seconds(180);
inline constexpr auto kMatchReconnectWindow = std::chrono::seconds(20);
inline constexpr auto kPresenceLifetime = std::chrono::seconds(25);

// A browser waiting for quick matchmaking (or one of the two that formed a quick room).
struct QuickEntry {
  std::string entry_id;
  std::string visitor;
  std::string name;
  std::vector<wire::QuickGame> games;
  Instant queued_at{};
  ConnHandle owner;
};

// What every packet reads of each player of its room comes first, next to the
// map node's own links: a packet then touches one cache line per player, not two.
struct PlayerRecord {
  ConnHandle owner;
  std::optional<Instant> disconnected_at;
  bool reliable = false;  // the browser negotiated the reliable transport
  bool ready = false;
  std::uint8_t side = 0;
  std::uint8_t color = 0;
  std::string name;
  std::string resume_token;
  reliable::TransportState transport;
  std::optional<Instant> last_chat_at;
};

enum class Phase { lobby, playing };
inline std::string_view phase_name(Phase p) { return p == Phase::lobby ? "lobby" : "playing"; }

// The longest the sweep goes without walking every room for what is due in it.
inline constexpr auto kSweepWalkInterval = std::chrono::seconds(1);

// How long a lost seat is kept: long enough in the lobby for a reload or a network
// change, short in a match where the others are waiting for the missing player.
inline Duration reconnect_window(Phase p) {
  return p == Phase::lobby ? Duration(kLobbyReconnectWindow) : Duration(kMatchReconnectWindow);
}

// What every packet reads of its room comes first, next to the map node's key.
struct Room {
  Phase phase = Phase::lobby;
  std::map<std::uint16_t, PlayerRecord> players;  // ascending id
  std::set<std::uint16_t> departed;  // removed while playing
  std::string game;
  std::string engine;
  std::string data;
  wire::Settings settings;
  std::optional<std::vector<QuickEntry>> quick_entries;  // quick rooms, until the start
  std::optional<std::string> match_id;
  Instant created_at{};
  std::optional<Instant> started_at;
  std::uint64_t capacity = kMaxPlayers;
  std::uint16_t host = 1;
  std::uint16_t next_player_id = 2;
  bool is_public = false;
};

struct ActivityRecord {
  std::string mode;
  std::optional<std::string> game;
  std::optional<std::string> mission;
  Instant updated_at{};
  std::optional<Instant> last_mission_chat_at;
  ConnHandle owner;
};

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
  std::map<std::string, Room, std::less<>> rooms;  // by room code, at most 64
  // Counts the rooms ever removed (`remove_room`, `remove_all_rooms`): a seat may
  // keep the room it found while this count has not moved, since inserting into
  // the map moves no room.
  std::uint64_t rooms_removed = 0;
  std::map<std::string, std::vector<ConnHandle>> presence;  // visitor -> connections
  std::map<std::string, Instant> last_seen;  // visitor -> last presence or status
  std::map<std::string, std::vector<ActivityRecord>> activity;  // visitor -> records
  // Set by every start-up path and never cleared: voice and quick matchmaking are
  // refused and voice is switched off in room settings while it is set.
  bool community_relay = true;
  // Rooms one client address may host at once (ClientAddress of the host seat's
  // connection); set once at start-up.
  std::size_t max_rooms_per_address = kDefaultRoomsPerAddress;
  // Rooms the clients of one IPv6 /48 may host at once; set once at start-up.
  std::size_t max_rooms_per_ipv6_48 = limits::default_per_ipv6_48(kDefaultRoomsPerAddress);
  StatusPushPacing status_push;
  // The sweep before every command removes lost seats whose window has passed and
  // quick-match lobbies whose map preparation took too long. For each it walks the
  // rooms when the first thing the last walk saw is due, and at least once a
  // second, which catches whatever began since long before it is due.
  Instant seats_due_at = Instant::max();
  Instant seats_walked_at{};
  Instant quick_rooms_due_at = Instant::max();
  Instant quick_rooms_walked_at{};
  // The same for the presence and activity tables (512 visitors cost a walk of
  // about 140 µs): walked when the first entry or report the last walk saw
  // expires, when a `presence` moved a connection to another visitor, when any
  // connection closed since (`queues_closed_so_far`), and at least once a second.
  Instant presence_due_at = Instant::max();
  Instant presence_walked_at{};
  std::uint64_t presence_closures_seen = 0;

  Instant now() const { return clock->now(); }
};

// Every removal of a room goes through these two, so that no seat trusts the room
// it found before.
inline void remove_room(RelayState& state, std::map<std::string, Room, std::less<>>::iterator it) {
  ++state.rooms_removed;
  state.rooms.erase(it);
}
inline void remove_all_rooms(RelayState& state) {
  ++state.rooms_removed;
  state.rooms.clear();
}

// Map look-ups by room code; nothing when the room is gone.
inline Room* find_room(RelayState& state, std::string_view code) {
  auto it = state.rooms.find(code);
  return it == state.rooms.end() ? nullptr : &it->second;
}
inline const Room* find_room(const RelayState& state, std::string_view code) {
  auto it = state.rooms.find(code);
  return it == state.rooms.end() ? nullptr : &it->second;
}
inline PlayerRecord* find_player(Room& room, std::uint16_t id) {
  auto it = room.players.find(id);
  return it == room.players.end() ? nullptr : &it->second;
}
inline const PlayerRecord* find_player(const Room& room, std::uint16_t id) {
  auto it = room.players.find(id);
  return it == room.players.end() ? nullptr : &it->second;
}

// The host's name as lists and look-ups show it; a room whose host seat is gone
// still answers with a neutral name rather than nothing.
inline std::string_view host_name(const Room& room) {
  const PlayerRecord* host = find_player(room, room.host);
  return host ? std::string_view(host->name) : std::string_view("Commander");
}

// The room and player a connection believes it owns.
struct SeatBinding {
  std::string room;
  std::uint16_t player = 0;
  // The room this seat's code led to when its last packet was handled, kept so
  // that the next packet of the match skips the look-up by code; trusted only
  // for the same state while it has removed no room since (`seated_room`). A seat
  // is always assigned whole, so a new code never comes with an old room.
  mutable Room* found = nullptr;
  mutable const RelayState* found_in = nullptr;
  mutable std::uint64_t found_at = 0;

  bool operator==(const SeatBinding& other) const { return room == other.room && player == other.player; }
};
using Seat = std::optional<SeatBinding>;

// The room of a seat, found by its code unless the seat still holds it from its
// last packet; nothing when the room is gone.
inline Room* seated_room(RelayState& state, const SeatBinding& seat) {
  if (seat.found && seat.found_in == &state && seat.found_at == state.rooms_removed) return seat.found;
  Room* room = find_room(state, seat.room);
  seat.found = room;
  seat.found_in = &state;
  seat.found_at = state.rooms_removed;
  return room;
}

// Nothing on success, or the one error text that becomes the `error` event. Every
// text is a string literal, so a refusal allocates nothing.
using Result = std::optional<std::string_view>;
inline constexpr Result kOk = std::nullopt;

}  // namespace qv::lobby
