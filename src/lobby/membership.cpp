// Players leaving rooms, and quick-match lobbies coming apart.
#include <algorithm>
#include <vector>

#include "lobby/membership.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {

constexpr auto kQuickPreparationLimit = std::chrono::seconds(120);
// A quick lobby made after one walk of the rooms is seen by the next, long before it is due.
static_assert(kQuickPreparationLimit >= 2 * kSweepWalkInterval);

void tell_peers_of_departure(Room& room, std::uint16_t id, const std::string& name) {
  std::optional<std::string_view> match;
  if (room.match_id) match = *room.match_id;
  // Each recipient is told its own delivery horizon, so this event is built per
  // recipient; a refusal changes nothing (the recipient's seat is handled by its
  // own connection).
  for (auto& [peer_id, peer] : room.players) {
    auto text = wire::event_peer_left(peer.transport.last_assigned, match, name, id);
    queue_message(peer.owner, Message::text(make_payload(std::move(text))));
  }
}

}  // namespace

void remove_player(RelayState& state, std::string_view room_code, std::uint16_t player) {
  const std::string code(room_code);
  Room* room = find_room(state, code);
  if (!room) return;
  if (room->quick_entries && room->phase == Phase::lobby) {
    const PlayerRecord* removed = find_player(*room, player);
    // A quick-match lobby only exists for its pair: losing either player ends it
    // and the other goes back to waiting.
    dissolve_quick_room(state, code, removed ? removed->owner : ConnHandle{});
    return;
  }
  auto it = room->players.find(player);
  if (it != room->players.end()) {
    const std::string name = it->second.name;
    room->players.erase(it);
    if (room->phase == Phase::playing) {
      // The packet relay keeps refusing traffic addressed to a departed player.
      room->departed.insert(player);
      tell_peers_of_departure(*room, player, name);
    } else {
      // The line-up changed: what everybody agreed to is no longer what they get.
      for (auto& [id, p] : room->players) p.ready = false;
    }
  }
  if (room->players.empty()) {
    state.rooms.remove(code);
    return;
  }
  if (room->host == player) room->host = room->players.begin()->first;
}

void dissolve_quick_room(RelayState& state, std::string_view room_code, const ConnHandle& removed_owner_ref) {
  // Copies first: both arguments may point into the room record erased below.
  const ConnHandle removed_owner = removed_owner_ref;
  const std::string code(room_code);
  Room* room = state.rooms.find(code);
  if (!room) return;
  std::vector<QuickEntry> entries = room->quick_entries.value_or(std::vector<QuickEntry>{});
  state.rooms.remove(code);
  for (auto& entry : entries) {
    if (!connection_open(entry.owner) || (removed_owner && entry.owner == removed_owner)) continue;
    queue_message(entry.owner,
                  Message::text(make_payload(wire::event_quick_wait("Opponent left. Finding another opponent…"))));
    // The entry keeps its first queue time, so this browser is paired before those
    // that queued after it.
    state.quick_queue.push_back(std::move(entry));
  }
}

void drop_quick_entries(RelayState& state, const ConnHandle& handle) {
  std::erase_if(state.quick_queue, [&](const QuickEntry& e) { return e.owner == handle; });
}

void expire_quick_preparation(RelayState& state) {
  struct Stalled {
    std::string code;
    std::optional<std::uint16_t> player;
  };
  const Instant now = state.now();
  if (!state.rooms.stalled_quick_lobbies.due(now)) return;
  Instant next_due = Instant::max();
  std::vector<Stalled> stalled;
  for (const auto& [code, room] : state.rooms) {
    if (room.phase != Phase::lobby || !room.quick_entries) continue;
    if (now - room.created_at <= kQuickPreparationLimit) {
      next_due = std::min(next_due, room.created_at + kQuickPreparationLimit);
      continue;
    }
    Stalled s{code, std::nullopt};
    for (const auto& [id, p] : room.players) {
      if (!p.ready) {
        s.player = id;
        break;
      }
    }
    if (!s.player && room.players.contains(room.host)) s.player = room.host;
    stalled.push_back(std::move(s));
  }
  state.rooms.stalled_quick_lobbies.walked(now, next_due);
  for (const auto& s : stalled) {
    Room* room = find_room(state, s.code);
    if (!room) continue;
    if (!s.player) {
      // No player left to blame: the room cannot be in the table without players,
      // but dissolve it anyway rather than leave a stuck lobby.
      dissolve_quick_room(state, s.code, ConnHandle{});
      continue;
    }
    if (const PlayerRecord* p = find_player(*room, *s.player)) {
      queue_message(p->owner, Message::text(make_payload(wire::event_quick_error(
                                  "Map preparation timed out. Please try Quick Multiplayer again."))));
    }
    remove_player(state, s.code, *s.player);
  }
}

}  // namespace qv::lobby
