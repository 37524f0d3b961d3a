#pragma once
// Builders of every event the relay sends. Each writes one compact JSON text with
// the members of every object in ascending byte order of their keys, strings as raw
// UTF-8 with only '"', '\' and U+0000-U+001F escaped. Fixed-shape events are
// appended straight into a string; no JSON tree is built.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/records.hpp"

namespace qv::wire {

std::string event_error(std::string_view message);
std::string event_capabilities(bool voice);
std::string event_presence();
std::string event_left();
std::string event_joined(std::uint16_t peer, std::string_view resume_token, std::string_view room);
std::string event_resumed(std::optional<std::string_view> match, std::uint16_t peer, std::string_view room);
std::string event_chat(std::string_view name, std::uint16_t peer, std::string_view text);
std::string event_mission_chat(std::optional<std::string_view> game, std::string_view mission,
                               std::string_view name, std::string_view text);
std::string event_transport_ack(std::uint32_t probe, std::uint32_t sent);
std::string event_transport_gap(std::uint32_t expected, bool wait);
std::string event_start(std::string_view match, std::uint32_t seed, std::uint32_t transport);
std::string event_quick_wait(std::string_view message);
std::string event_quick_error(std::string_view message);
std::string event_peer_left(std::uint32_t delivery_horizon, std::optional<std::string_view> match,
                            std::string_view name, std::uint16_t peer);
// `signal` is written with its objects' members re-sorted and its numbers written
// with the value read.
std::string event_voice(std::uint16_t from, const boost::json::value& signal);

// Element of "rooms" in the `rooms` event.
struct RoomSummary {
  const BattleCode* battle_code = nullptr;  // null: written as null
  std::uint64_t capacity = 0;
  std::string_view host;
  std::string_view map;
  std::uint64_t players = 0;
  std::string_view room;
};
std::string event_rooms(std::span<const RoomSummary> rooms);

struct RoomInfo {
  std::uint64_t capacity = 0;
  std::string_view data, engine, game, host, phase;
  std::uint64_t players = 0;
  const Settings* settings = nullptr;
};
std::string event_room_info(const RoomInfo& info);

// Element of "players" in the `room` event.
struct PlayerEntry {
  std::uint8_t color = 0;
  bool connected = true;
  std::uint32_t delivery_horizon = 0;
  std::uint16_t id = 0;
  std::string_view name;
  bool ready = false;
  std::optional<std::uint64_t> reconnect_remaining_ms;  // null while connected
  std::uint8_t side = 0;
};

struct RoomEvent {
  std::uint64_t capacity = 0;
  std::string_view data;
  std::span<const std::uint16_t> departed;  // ascending
  std::string_view engine, game;
  std::uint16_t host = 0;
  std::optional<std::string_view> match;
  std::string_view phase;
  std::span<const PlayerEntry> players;  // ascending id
  bool is_public = false;
  bool quick = false;
  std::string_view room;
  const Settings* settings = nullptr;
};
std::string event_room(const RoomEvent& room);

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;    // TURN entry only
  std::optional<std::string> credential;  // TURN entry only
};
std::string event_voice_config(std::span<const IceServer> servers);

// The status summary.
struct GameCounts {
  std::uint64_t lobby = 0, playing = 0, single_player = 0;
};
struct CurrentGame {
  // Room entries carry battle code (may be null) and capacity; single-player
  // entries carry neither member.
  bool is_room = false;
  const BattleCode* battle_code = nullptr;
  std::uint64_t capacity = 0;
  std::string game;
  std::string id;  // 10-character current-game id
  std::optional<std::string> map;  // null only for a single-player entry without mission
  std::string phase;  // "lobby", "playing" or "singleplayer"
  std::uint64_t players = 0;
};
struct WaitingRoom {
  const BattleCode* battle_code = nullptr;
  std::string_view engine, game, host, map, room;
};
struct StatusSummary {
  std::uint64_t choosing_game = 0;
  std::vector<CurrentGame> current_games;  // already sorted by (game, id)
  GameCounts ra, td, ts;
  std::uint64_t multiplayer_playing = 0, multiplayer_waiting = 0;
  std::uint64_t online = 0;
  std::vector<WaitingRoom> rooms;
  std::uint64_t waiting_ra = 0, waiting_td = 0, waiting_ts = 0;
};
std::string event_status(const StatusSummary& status);

// First 10 lowercase hex digits of SHA-1(prefix + ":" + key); prefix is "single" or "room".
std::string current_game_id(std::string_view prefix, std::string_view key);

// Appends a JSON string literal (quotes included) by the relay's escaping rules.
void append_json_string(std::string& out, std::string_view text);
// Appends the written form of settings and battle code, as inside room events.
void append_settings(std::string& out, const Settings& settings);
void append_battle_code(std::string& out, const BattleCode& code);

}  // namespace qv::wire
