// The `room` event: every change of a room is shown to its connected players by one
// text, built once and shared by all of them.
#include "lobby/broadcast.hpp"

#include <vector>

#include "base/relay_counters.hpp"
#include "lobby/resume.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

std::string room_event_text(const Room& room, std::string_view code, Instant now) {
  std::vector<wire::PlayerEntry> players;
  players.reserve(room.players.size());
  for (const auto& [id, p] : room.players) {
    players.push_back({.color = p.color,
                       .connected = !p.disconnected_at,
                       .delivery_horizon = p.transport.last_assigned,
                       .id = id,
                       .name = p.name,
                       .ready = p.ready,
                       .reconnect_remaining_ms = reconnect_remaining_ms(room, p, now),
                       .side = p.side});
  }
  std::vector<std::uint16_t> departed(room.departed.begin(), room.departed.end());
  wire::RoomEvent event{.capacity = room.capacity,
                        .data = room.data,
                        .departed = departed,
                        .engine = room.engine,
                        .game = room.game,
                        .host = room.host,
                        .match = room.match_id ? std::optional<std::string_view>(*room.match_id) : std::nullopt,
                        .phase = phase_name(room.phase),
                        .players = players,
                        .is_public = room.is_public,
                        .quick = room.quick_entries.has_value(),
                        .room = code,
                        .settings = &room.settings};
  return wire::event_room(event);
}

void broadcast_room(RelayState& state, std::string_view room_code) {
  // Owned copy: the caller's view may point into the room record that a
  // connection-lost handling below removes.
  const std::string code(room_code);
  // Each round either reaches everybody still connected or marks at least one more
  // player disconnected, so the repeats end.
  for (;;) {
    const Room* room = find_room(state, code);
    if (!room) return;
    Message message = Message::text(make_payload(room_event_text(*room, code, state.now())));
    std::vector<std::uint16_t> refused;
    for (const auto& [id, player] : room->players) {
      if (player.disconnected_at) continue;
      if (!queue_message(player.owner, message)) refused.push_back(id);
    }
    if (refused.empty()) return;
    // A browser that cannot take the room update is treated as gone: its seat
    // enters the reconnect window and the others learn of it in the next round.
    for (std::uint16_t id : refused) {
      base::relay_counters().receivers_dropped.add();
      connection_lost(state, code, id);
    }
  }
}

}  // namespace qv::lobby
