// Taking, changing and leaving seats: create, join, publish, rename, leave.
#include "lobby/rooms.hpp"

#include <algorithm>

#include "lobby/broadcast.hpp"
#include "lobby/colors.hpp"
#include "lobby/identity.hpp"
#include "lobby/members.hpp"
#include "lobby/membership.hpp"
#include "lobby/room_slots.hpp"
#include "lobby/seats.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {

// The exact length a room link given to create is checked against.
constexpr std::size_t kRoomCodeDigits = 32;
constexpr std::uint64_t kMinCapacity = 2;

// An absent side or colour always passes. A side equal to `side_limit` is allowed, while colours
// run 0-5, so colour 6 is refused.
bool side_color_valid(std::string_view game, const std::optional<std::uint8_t>& side,
                      const std::optional<std::uint8_t>& color) {
  return !(side && *side > side_limit(game)) && !(color && *color >= 6);
}

// Each seat gets its own fresh resume token. Side and colour stay 0 until the caller sets them.
PlayerRecord new_player(RelayState& state, const ConnHandle& caller, std::string name) {
  PlayerRecord p;
  p.name = std::move(name);
  p.resume_token = random_hex32(*state.random);
  p.owner = caller;
  return p;
}

// False when the message could not be queued. By then the seat and room are already in place.
bool send_joined(const ConnHandle& caller, std::uint16_t id, const PlayerRecord& p, std::string_view code) {
  return queue_message(caller, Message::text(make_payload(wire::event_joined(id, p.resume_token, code))));
}

}  // namespace

// Every check runs before any state changes. The only change made before the room exists is
// closing the abandoned lobby, and that waits until a code is chosen.
Result handle_create(RelayState& state, Seat& seat, const ConnHandle& caller, wire::cmd::Create& c) {
  if (seat) return "Leave your current room first";
  if (!identity_valid(c.protocol, c.game, c.engine, c.data, c.name) || !settings_valid(c.settings) ||
      (c.settings.battle_code && c.settings.battle_code->game != c.game))
    return "Invalid room settings or compatibility identity";
  if (!side_color_valid(c.game, c.side, c.color)) return "Invalid side or color";
  // One address cannot take the rooms everybody shares; when they are all taken,
  // a lobby abandoned a while ago makes way (closed only once this create succeeds).
  if (!may_host_another_room(state, caller ? caller->client() : ClientAddress{})) return "Room capacity reached";
  std::optional<std::string> make_way;
  // A full table is refused outright unless some lobby qualifies as abandoned.
  if (state.rooms.size() >= kMaxRooms) {
    make_way = abandoned_lobby(state);
    if (!make_way) return "Room capacity reached";
  }
  std::string code;
  if (c.room) {
    if (!is_lower_hex(*c.room, kRoomCodeDigits)) return "Invalid room link";
    // This check stops `insert` from replacing a live room under a requested code.
    if (state.rooms.contains(*c.room)) return "This link already has a game. Reopen the invitation to join it.";
    code = *c.room;
  } else {
    // Fresh codes are UUIDs: a clash with a live room is not a practical concern,
    // but one must never overwrite another room.
    do code = random_hex32(*state.random);
    while (state.rooms.contains(code));
  }
  // The evicted lobby is still in the table when the code is chosen, so the new code can never be
  // the one being closed.
  if (make_way) close_empty_room(state, *make_way);

  PlayerRecord host = new_player(state, caller, std::move(c.name));
  // A random side of 0 or 1 and colour of 0-5. The host is alone, so no colour can clash.
  host.side = c.side ? *c.side : static_cast<std::uint8_t>(state.random->byte() & 1);
  host.color = c.color ? *c.color : static_cast<std::uint8_t>(state.random->byte() % 6);

  Room room;
  room.game = std::move(c.game);
  room.engine = std::move(c.engine);
  room.data = std::move(c.data);
  room.settings = std::move(c.settings);
  room.created_at = state.now();
  room.players.emplace(1, std::move(host));
  // The record was moved into the table, so the joined event reads the stored copy.
  const Room& inserted = state.rooms.insert(code, std::move(room));

  // The host is always player 1, which matches the room's defaults of host 1 and next id 2.
  seat = SeatBinding{code, 1};
  if (!send_joined(caller, 1, inserted.players.at(1), code)) return "Slow connection";
  broadcast_room(state, code);
  return kOk;
}

Result handle_join(RelayState& state, Seat& seat, const ConnHandle& caller, wire::cmd::Join& c) {
  if (seat) return "Leave your current room first";
  if (!identity_valid(c.protocol, c.game, c.engine, c.data, c.name)) return "Invalid player identity";
  if (!side_color_valid(c.game, c.side, c.color)) return "Invalid side or color";
  Room* room = find_room(state, c.room);
  if (!room) return "Room not found";
  if (room->phase != Phase::lobby) return "Match already started";
  if (room->game != c.game || room->engine != c.engine || room->data != c.data)
    return "Game, engine or gameplay data differs from this room";
  // Ids only ever increase and are never reused, so a room also fills once 65535 is reached,
  // whatever its capacity.
  if (room->players.size() >= room->capacity || room->next_player_id == kNoMorePlayerIds) return "Room is full";
  for (const auto& [id, p] : room->players)
    if (names_clash(p.name, c.name)) return "Commander name is already taken";

  const std::uint16_t id = room->next_player_id++;
  std::vector<std::uint8_t> in_use;
  for (const auto& [other, p] : room->players) in_use.push_back(p.color);
  // A requested colour is honoured only if no one holds it. Otherwise `choose_color` picks one
  // from the colours in use and a random byte.
  const bool requested_free = c.color && std::find(in_use.begin(), in_use.end(), *c.color) == in_use.end();
  const std::uint8_t color = requested_free ? *c.color : choose_color(room->game, in_use, state.random->byte());
  // A new face in the lobby: everybody confirms again.
  for (auto& [other, p] : room->players) p.ready = false;

  PlayerRecord player = new_player(state, caller, std::move(c.name));
  player.side = c.side ? *c.side : static_cast<std::uint8_t>(state.random->byte() & 1);
  player.color = color;
  // The room's `players` map owns the new record. The reference is the stored copy the joined
  // event reads.
  const auto& inserted = room->players.emplace(id, std::move(player)).first->second;

  seat = SeatBinding{c.room, id};
  if (!send_joined(caller, id, inserted, c.room)) return "Slow connection";
  broadcast_room(state, c.room);
  return kOk;
}

Result handle_publish(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Publish& c) {
  auto m = check_member(state, seat, caller, false);
  if (m.error) return m.error;
  if (m.room->host != m.id) return "Only the host can publish a room";
  // Capacity must lie in the range 2 to kMaxPlayers inclusive.
  if (c.capacity < kMinCapacity || c.capacity > kMaxPlayers) return "Invalid room capacity";
  // A capacity below the current head count is accepted: the room simply cannot be
  // joined or started until someone leaves.
  m.room->is_public = c.is_public;
  m.room->capacity = c.capacity;
  return finish_member_command(state, m.code);
}

Result handle_rename(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Rename& c) {
  auto m = check_member(state, seat, caller, false);
  if (m.error) return m.error;
  // Reuses the identity check with protocol 1 and the room's own build, so only the name can fail.
  if (!identity_valid(1, m.room->game, m.room->engine, m.room->data, c.name)) return "Invalid commander name";
  // Skipping the caller's own id lets a player change only the letter case of their name.
  for (const auto& [id, p] : m.room->players)
    if (id != m.id && names_clash(p.name, c.name)) return "Commander name is already taken";
  m.player->name = c.name;
  return finish_member_command(state, m.code);
}

Result handle_leave(RelayState& state, Seat& seat, const ConnHandle& caller) {
  // Runs even without a seat, so a browser that is only queued also leaves the queue.
  drop_quick_entries(state, caller);
  // The seat is cleared before removal, so the connection never points at a seat that is gone. The
  // left event is sent even when there was no seat.
  Seat left = std::move(seat);
  seat.reset();
  if (left) {
    remove_player(state, left->room, left->player);
    broadcast_room(state, left->room);
  }
  if (!queue_message(caller, Message::text(make_payload(wire::event_left())))) return "Slow connection";
  return kOk;
}

}  // namespace qv::lobby
