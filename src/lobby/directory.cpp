// Finding rooms without sitting in one: look-up by code and the public list.
#include "lobby/directory.hpp"

#include <vector>

#include "lobby/identity.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

// Any room found by its code is described, public or private and in any phase; only a code that
// matches no room is refused.
Result handle_lookup(RelayState& state, const ConnHandle& caller, const wire::cmd::Lookup& c) {
  const Room* room = find_room(state, c.room);
  if (!room) return "Room not found";
  wire::RoomInfo info{.capacity = room->capacity,
                      .data = room->data,
                      .engine = room->engine,
                      .game = room->game,
                      .host = host_name(*room),
                      .phase = phase_name(room->phase),
                      .players = room->players.size(),
                      .settings = &room->settings};
  // When the caller's queue refuses the reply, the command fails with "Slow connection" and
  // nothing is sent.
  if (!queue_message(caller, Message::text(make_payload(wire::event_room_info(info))))) return "Slow connection";
  return kOk;
}

Result handle_list(RelayState& state, const ConnHandle& caller, const wire::cmd::List& c) {
  // A fixed name stands in for the commander: listing needs no name of its own.
  if (!identity_valid(c.protocol, c.game, c.engine, c.data, "Browser")) return "Invalid compatibility identity";
  std::vector<wire::RoomSummary> summaries;
  for (const auto& [code, room] : state.rooms) {
    // Only public rooms still in the lobby with at least one free place are listed.
    if (!room.is_public || room.phase != Phase::lobby || room.players.size() >= room.capacity) continue;
    // The room must also match the caller's game, engine and data exactly; the protocol counts
    // only in the identity check above.
    if (room.game != c.game || room.engine != c.engine || room.data != c.data) continue;
    // The pointer borrows the room's own battle code and stays valid because the summaries are
    // encoded before this call returns.
    const wire::BattleCode* battle = room.settings.battle_code ? &*room.settings.battle_code : nullptr;
    summaries.push_back({.battle_code = battle,
                         .capacity = room.capacity,
                         .host = host_name(room),
                         .map = room.settings.map,
                         .players = room.players.size(),
                         .room = code});
  }
  // One rooms event carries every match, or an empty list when none qualifies.
  if (!queue_message(caller, Message::text(make_payload(wire::event_rooms(summaries))))) return "Slow connection";
  return kOk;
}

}  // namespace qv::lobby
