// Every event is appended straight into its output string, members already in
// ascending byte order of their keys: events go out on broadcasts and status
// pushes, so no JSON tree is built for them. Only a forwarded voice "signal",
// whose shape the browser chooses, is written from its tree.
#include "wire/events.hpp"

#include <boost/json/value.hpp>

#include "wire/json_text.hpp"
#include "wire/relay_limits.hpp"

namespace qv::wire {
namespace {

// The member is present either way: an absent value is written as the literal null instead of
// being left out.
void append_optional_string(std::string& out, std::optional<std::string_view> text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// The same rule for a pointer: a null pointer writes null, otherwise the object from
// append_battle_code.
void append_battle_code_or_null(std::string& out, const BattleCode* code) {
  if (code) {
    append_battle_code(out, *code);
  } else {
    out += "null";
  }
}

// Events made of a type and one message text.
std::string message_event(std::string_view type_tail, std::string_view message) {
  // type_tail must close the object. "message" sorts before "type", so the tail comes last:
  // event_error("Room full") gives {"message":"Room full","type":"error"}.
  std::string out;
  out.reserve(32 + message.size());
  out += R"({"message":)";
  append_json_string(out, message);
  out += type_tail;
  return out;
}

// An empty vector gives []. Otherwise a comma comes before every element after the first.
void append_string_array(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, texts[i]);
  }
  out += ']';
}

// Keys in byte order: "lobby", then "playing", then "singlePlayer".
void append_game_counts(std::string& out, const GameCounts& counts) {
  out += R"({"lobby":)";
  append_uint(out, counts.lobby);
  out += R"(,"playing":)";
  append_uint(out, counts.playing);
  out += R"(,"singlePlayer":)";
  append_uint(out, counts.single_player);
  out += '}';
}

void append_current_game(std::string& out, const CurrentGame& entry) {
  out += '{';
  // Only room entries have battleCode and capacity. Both sort before "game", so they come first
  // and end with the comma that "game" needs. Other entries start directly at "game".
  if (entry.is_room) {
    out += R"("battleCode":)";
    append_battle_code_or_null(out, entry.battle_code);
    out += R"(,"capacity":)";
    append_uint(out, entry.capacity);
    out += ',';
  }
  out += R"("game":)";
  append_json_string(out, entry.game);
  out += R"(,"id":)";
  append_json_string(out, entry.id);
  out += R"(,"map":)";
  // An absent map is written as null, not left out.
  if (entry.map) {
    append_json_string(out, *entry.map);
  } else {
    out += "null";
  }
  out += R"(,"phase":)";
  append_json_string(out, entry.phase);
  out += R"(,"players":)";
  append_uint(out, entry.players);
  out += '}';
}

// Every member is a string except battleCode, which is null for a room without one.
void append_waiting_room(std::string& out, const WaitingRoom& room) {
  out += R"({"battleCode":)";
  append_battle_code_or_null(out, room.battle_code);
  out += R"(,"engine":)";
  append_json_string(out, room.engine);
  out += R"(,"game":)";
  append_json_string(out, room.game);
  out += R"(,"host":)";
  append_json_string(out, room.host);
  out += R"(,"map":)";
  append_json_string(out, room.map);
  out += R"(,"room":)";
  append_json_string(out, room.room);
  out += '}';
}

void append_player(std::string& out, const PlayerEntry& player) {
  // Eight members, color through side, in byte order; "color" comes before "connected" because 'l'
  // < 'n'.
  out += R"({"color":)";
  append_uint(out, player.color);
  out += R"(,"connected":)";
  append_bool(out, player.connected);
  out += R"(,"deliveryHorizon":)";
  append_uint(out, player.delivery_horizon);
  out += R"(,"id":)";
  append_uint(out, player.id);
  out += R"(,"name":)";
  append_json_string(out, player.name);
  out += R"(,"ready":)";
  append_bool(out, player.ready);
  out += R"(,"reconnectRemainingMs":)";
  // With no countdown value, reconnectRemainingMs is written as null.
  if (player.reconnect_remaining_ms) {
    append_uint(out, *player.reconnect_remaining_ms);
  } else {
    out += "null";
  }
  out += R"(,"side":)";
  append_uint(out, player.side);
  out += '}';
}

}  // namespace

void append_battle_code(std::string& out, const BattleCode& code) {
  // Five members, code through version, in byte order; the texts are escaped by
  // append_json_string.
  out += R"({"code":)";
  append_json_string(out, code.code);
  out += R"(,"game":)";
  append_json_string(out, code.game);
  out += R"(,"kit":)";
  append_json_string(out, code.kit);
  out += R"(,"minPlayers":)";
  append_uint(out, code.min_players);
  out += R"(,"version":)";
  append_uint(out, code.version);
  out += '}';
}

// All ten plain members are always written; "battleCode" only when set (never as
// null). "crates" sorts before "credits" byte by byte ('a' < 'e').
void append_settings(std::string& out, const Settings& settings) {
  out += R"({"aiPlayers":)";
  append_uint(out, settings.ai_players);
  out += R"(,"bases":)";
  append_bool(out, settings.bases);
  // "battleCode" falls between "bases" and "crates" because "bas" < "bat" ('s' < 't').
  if (settings.battle_code) {
    out += R"(,"battleCode":)";
    append_battle_code(out, *settings.battle_code);
  }
  out += R"(,"crates":)";
  append_bool(out, settings.crates);
  out += R"(,"credits":)";
  append_uint(out, settings.credits);
  out += R"(,"gameSpeed":)";
  append_uint(out, settings.game_speed);
  out += R"(,"map":)";
  append_json_string(out, settings.map);
  out += R"(,"mapHash":)";
  append_json_string(out, settings.map_hash);
  out += R"(,"tiberium":)";
  append_bool(out, settings.tiberium);
  out += R"(,"units":)";
  append_uint(out, settings.units);
  out += R"(,"voice":)";
  append_bool(out, settings.voice);
  out += '}';
}

std::string event_error(std::string_view message) {
  return message_event(R"(,"type":"error"})", message);
}

std::string event_capabilities(bool voice) {
  // The game list and protocol are fixed text, and the two limits come from relay_limits. Keys run
  // games, maxPlayers, maxRooms, protocol, type, voice, so "type" sits inside the fixed run.
  std::string out = R"({"games":["td","ra","ts"],"maxPlayers":)";
  out += std::to_string(kMaxPlayers);
  out += R"(,"maxRooms":)";
  out += std::to_string(kMaxRooms);
  out += R"(,"protocol":1,"type":"capabilities","voice":)";
  append_bool(out, voice);
  out += '}';
  return out;
}

// This event has no members besides type, so the whole event is a constant.
std::string event_presence() { return R"({"type":"presence"})"; }

std::string event_left() { return R"({"type":"left"})"; }

std::string event_joined(std::uint16_t peer, std::string_view resume_token, std::string_view room) {
  std::string out;
  // The reserve is only a starting capacity; a longer token or room code still grows the string.
  out.reserve(112);
  out += R"({"peer":)";
  append_uint(out, peer);
  out += R"(,"resumeToken":)";
  append_json_string(out, resume_token);
  out += R"(,"room":)";
  append_json_string(out, room);
  out += R"(,"type":"joined"})";
  return out;
}

// A missing match writes "match":null. For match "m1", peer 3 and room "AB" the result is
// {"match":"m1","peer":3,"room":"AB","type":"resumed"}.
std::string event_resumed(std::optional<std::string_view> match, std::uint16_t peer, std::string_view room) {
  std::string out;
  out.reserve(112);
  out += R"({"match":)";
  append_optional_string(out, match);
  out += R"(,"peer":)";
  append_uint(out, peer);
  out += R"(,"room":)";
  append_json_string(out, room);
  out += R"(,"type":"resumed"})";
  return out;
}

std::string event_chat(std::string_view name, std::uint16_t peer, std::string_view text) {
  std::string out;
  // The reserve covers both texts plus the fixed keys; escaping can still make the string grow.
  out.reserve(48 + name.size() + text.size());
  out += R"({"name":)";
  append_json_string(out, name);
  out += R"(,"peer":)";
  append_uint(out, peer);
  out += R"(,"text":)";
  append_json_string(out, text);
  out += R"(,"type":"chat"})";
  return out;
}

std::string event_mission_chat(std::optional<std::string_view> game, std::string_view mission,
                               std::string_view name, std::string_view text) {
  std::string out;
  out.reserve(80 + mission.size() + name.size() + text.size());
  // game may be absent and is then written as null; mission is always a string.
  out += R"({"game":)";
  append_optional_string(out, game);
  out += R"(,"mission":)";
  append_json_string(out, mission);
  out += R"(,"name":)";
  append_json_string(out, name);
  out += R"(,"text":)";
  append_json_string(out, text);
  out += R"(,"type":"mission_chat"})";
  return out;
}

std::string event_transport_ack(std::uint32_t probe, std::uint32_t sent) {
  std::string out;
  out.reserve(64);
  out += R"({"probe":)";
  append_uint(out, probe);
  out += R"(,"sent":)";
  append_uint(out, sent);
  out += R"(,"type":"transport_ack"})";
  return out;
}

// "type" sorts before "wait", so the type key is written in the middle and the closing brace is
// added on its own.
std::string event_transport_gap(std::uint32_t expected, bool wait) {
  std::string out;
  out.reserve(64);
  out += R"({"expected":)";
  append_uint(out, expected);
  out += R"(,"type":"transport_gap","wait":)";
  append_bool(out, wait);
  out += '}';
  return out;
}

// Keys run match, seed, transport, type; seed and transport are written as plain unsigned
// integers.
std::string event_start(std::string_view match, std::uint32_t seed, std::uint32_t transport) {
  std::string out;
  out.reserve(96);
  out += R"({"match":)";
  append_json_string(out, match);
  out += R"(,"seed":)";
  append_uint(out, seed);
  out += R"(,"transport":)";
  append_uint(out, transport);
  out += R"(,"type":"start"})";
  return out;
}

std::string event_quick_wait(std::string_view message) {
  return message_event(R"(,"type":"quick_wait"})", message);
}

std::string event_quick_error(std::string_view message) {
  return message_event(R"(,"type":"quick_error"})", message);
}

std::string event_peer_left(std::uint32_t delivery_horizon, std::optional<std::string_view> match,
                            std::string_view name, std::uint16_t peer) {
  std::string out;
  out.reserve(112 + name.size());
  // "deliveryHorizon" comes first because 'd' is the lowest of d, m, n, p, t. A missing match
  // writes null.
  out += R"({"deliveryHorizon":)";
  append_uint(out, delivery_horizon);
  out += R"(,"match":)";
  append_optional_string(out, match);
  out += R"(,"name":)";
  append_json_string(out, name);
  out += R"(,"peer":)";
  append_uint(out, peer);
  out += R"(,"type":"peer_left"})";
  return out;
}

std::string event_voice(std::uint16_t from, const boost::json::value& signal) {
  std::string out;
  out.reserve(256);
  out += R"({"from":)";
  append_uint(out, from);
  out += R"(,"signal":)";
  // The signal is written from its boost::json tree through append_json_value, since its shape is
  // not fixed here.
  append_json_value(out, signal);
  out += R"(,"type":"voice"})";
  return out;
}

std::string event_rooms(std::span<const RoomSummary> rooms) {
  std::string out;
  out.reserve(32 + rooms.size() * 192);
  out += R"({"rooms":[)";
  // first decides where commas go; an empty span gives {"rooms":[],"type":"rooms"}.
  bool first = true;
  for (const auto& room : rooms) {
    if (!first) out += ',';
    first = false;
    out += R"({"battleCode":)";
    // A room without a battle code gets "battleCode":null, unlike settings, where the key is left
    // out.
    append_battle_code_or_null(out, room.battle_code);
    out += R"(,"capacity":)";
    append_uint(out, room.capacity);
    out += R"(,"host":)";
    append_json_string(out, room.host);
    out += R"(,"map":)";
    append_json_string(out, room.map);
    out += R"(,"players":)";
    append_uint(out, room.players);
    out += R"(,"room":)";
    append_json_string(out, room.room);
    out += '}';
  }
  out += R"(],"type":"rooms"})";
  return out;
}

std::string event_room_info(const RoomInfo& info) {
  std::string out;
  out.reserve(384);
  out += R"({"capacity":)";
  append_uint(out, info.capacity);
  out += R"(,"data":)";
  append_json_string(out, info.data);
  out += R"(,"engine":)";
  append_json_string(out, info.engine);
  out += R"(,"game":)";
  append_json_string(out, info.game);
  out += R"(,"host":)";
  append_json_string(out, info.host);
  out += R"(,"phase":)";
  append_json_string(out, info.phase);
  out += R"(,"players":)";
  append_uint(out, info.players);
  out += R"(,"settings":)";
  // Absent settings are written as a default-constructed Settings, so "settings" is always an
  // object, never null.
  append_settings(out, info.settings ? *info.settings : Settings{});
  out += R"(,"type":"room_info"})";
  return out;
}

std::string event_room(const RoomEvent& room) {
  std::string out;
  out.reserve(512 + room.players.size() * 160);
  out += R"({"capacity":)";
  append_uint(out, room.capacity);
  out += R"(,"data":)";
  append_json_string(out, room.data);
  // "departed" sorts after "data" ('a' < 'e' in the second byte) and before "engine". Its ids are
  // written comma-separated, or [] when there are none.
  out += R"(,"departed":[)";
  for (std::size_t i = 0; i < room.departed.size(); ++i) {
    if (i) out += ',';
    append_uint(out, room.departed[i]);
  }
  out += R"(],"engine":)";
  append_json_string(out, room.engine);
  out += R"(,"game":)";
  append_json_string(out, room.game);
  out += R"(,"host":)";
  // host here is a peer number written as an integer, unlike the string host of the room list.
  append_uint(out, room.host);
  out += R"(,"match":)";
  append_optional_string(out, room.match);
  out += R"(,"phase":)";
  append_json_string(out, room.phase);
  out += R"(,"players":[)";
  for (std::size_t i = 0; i < room.players.size(); ++i) {
    if (i) out += ',';
    append_player(out, room.players[i]);
  }
  // The protocol is the fixed number 1, written inside the literal between "players" and "public".
  out += R"(],"protocol":1,"public":)";
  append_bool(out, room.is_public);
  out += R"(,"quick":)";
  append_bool(out, room.quick);
  out += R"(,"room":)";
  append_json_string(out, room.room);
  out += R"(,"settings":)";
  append_settings(out, room.settings ? *room.settings : Settings{});
  out += R"(,"type":"room"})";
  return out;
}

std::string event_voice_config(std::span<const IceServer> servers) {
  std::string out;
  out.reserve(64 + servers.size() * 160);
  out += R"({"iceServers":[)";
  bool first = true;
  for (const auto& server : servers) {
    if (!first) out += ',';
    first = false;
    out += '{';
    // Optional members are left out when unset. credential carries its own trailing comma and
    // username its leading one, because urls is always present between them.
    if (server.credential) {
      out += R"("credential":)";
      append_json_string(out, *server.credential);
      out += ',';
    }
    out += R"("urls":)";
    append_string_array(out, server.urls);
    if (server.username) {
      out += R"(,"username":)";
      append_json_string(out, *server.username);
    }
    out += '}';
  }
  out += R"(],"type":"voice_config"})";
  return out;
}

std::string event_status(const StatusSummary& status) {
  std::string out;
  out.reserve(512 + status.current_games.size() * 160 + status.rooms.size() * 224);
  // "alertSubscribers" is a constant 0 inside the literal, and "choosingGame" follows it in byte
  // order.
  out += R"({"alertSubscribers":0,"choosingGame":)";
  append_uint(out, status.choosing_game);
  out += R"(,"currentGames":[)";
  for (std::size_t i = 0; i < status.current_games.size(); ++i) {
    if (i) out += ',';
    append_current_game(out, status.current_games[i]);
  }
  // The games object holds one counts object per game, with keys ra, td, ts in byte order. Its
  // closing brace begins the next literal.
  out += R"(],"games":{"ra":)";
  append_game_counts(out, status.ra);
  out += R"(,"td":)";
  append_game_counts(out, status.td);
  out += R"(,"ts":)";
  append_game_counts(out, status.ts);
  // "multiplayer" is derived here so it can never disagree with its two parts.
  out += R"(},"multiplayer":)";
  append_uint(out, status.multiplayer_playing + status.multiplayer_waiting);
  out += R"(,"multiplayerPlaying":)";
  append_uint(out, status.multiplayer_playing);
  out += R"(,"multiplayerWaiting":)";
  append_uint(out, status.multiplayer_waiting);
  out += R"(,"online":)";
  append_uint(out, status.online);
  out += R"(,"rooms":[)";
  for (std::size_t i = 0; i < status.rooms.size(); ++i) {
    if (i) out += ',';
    append_waiting_room(out, status.rooms[i]);
  }
  // The type key falls between "rooms" and "waiting". The final "}}" closes the waiting object and
  // then the event.
  out += R"(],"type":"status","waiting":{"ra":)";
  append_uint(out, status.waiting_ra);
  out += R"(,"td":)";
  append_uint(out, status.waiting_td);
  out += R"(,"ts":)";
  append_uint(out, status.waiting_ts);
  out += "}}";
  return out;
}

}  // namespace qv::wire
