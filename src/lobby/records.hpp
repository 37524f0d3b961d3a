#pragma once
// The records the relay keeps about rooms, seats, quick-match entries and activity
// reports, with the limits and time windows that govern them. Plain data: the
// tables that hold them (`room_table.hpp`, `visitor_table.hpp`) keep their rules.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "reliable/stream.hpp"
#include "wire/records.hpp"
#include "wire/relay_limits.hpp"

namespace qv::lobby {

using wire::kMaxPlayers;
using wire::kMaxRooms;
inline constexpr std::size_t kDefaultRoomsPerAddress = 8;
inline constexpr std::size_t kQuickQueueLimit = 128;
inline constexpr std::uint16_t kNoMorePlayerIds = 65535;
inline constexpr auto kLobbyReconnectWindow = std::chrono::seconds(180);
inline constexpr auto kMatchReconnectWindow = std::chrono::seconds(20);
inline constexpr auto kPresenceLifetime = std::chrono::seconds(25);

// The longest the sweep goes without walking a table for what is due in it.
inline constexpr auto kSweepWalkInterval = std::chrono::seconds(1);

// A browser waiting for quick matchmaking (or one of the two that formed a quick room).
struct QuickEntry {
  std::string entry_id;
  std::string visitor;
  std::string name;
  std::vector<wire::QuickGame> games;
  Instant queued_at{};
  ConnHandle owner;
};

// What every packet reads of each player of its room comes first.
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

// How long a lost seat is kept: long enough in the lobby for a reload or a network
// change, short in a match where the others are waiting for the missing player.
inline Duration reconnect_window(Phase p) {
  return p == Phase::lobby ? Duration(kLobbyReconnectWindow) : Duration(kMatchReconnectWindow);
}

// What every packet reads of its room comes first.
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

}  // namespace qv::lobby
