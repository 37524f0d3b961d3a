/*
 * Decides how the relay's shared rooms are spread: it counts the rooms whose host seat belongs to
 * a connection from one client address, and, when the table is full, picks the lobby emptied
 * longest ago so a new room can replace it. Nothing here notifies anyone.
 */
#include "lobby/room_slots.hpp"

#include <algorithm>

#include "limits/address_caps.hpp"

namespace qv::lobby {

namespace {

// When the last connected player of a room left, or nothing while one is connected.
std::optional<Instant> emptied_at(const Room& room) {
  // Stays empty for a room with no players, so such a room never counts as abandoned.
  std::optional<Instant> latest;
  for (const auto& [id, p] : room.players) {
    // One connected player is enough to keep the room. Example: disconnects at 10 s and 40 s give
    // 40 s.
    if (!p.disconnected_at) return std::nullopt;
    if (!latest || *p.disconnected_at > *latest) latest = p.disconnected_at;
  }
  return latest;
}

}  // namespace

std::size_t rooms_hosted_from(const RelayState& state, const ClientAddress& client) {
  if (!client.counted) return 0;
  // Matches on the exact address key, unlike the limit check below, which also weighs the IPv6
  // /48.
  return static_cast<std::size_t>(std::count_if(state.rooms.begin(), state.rooms.end(), [&](const auto& entry) {
    const PlayerRecord* host = find_player(entry.second, entry.second.host);
    return host && host->owner && host->owner->client().counted && host->owner->client().key == client.key;
  }));
}

bool may_host_another_room(const RelayState& state, const ClientAddress& client) {
  limits::HeldShare hosted(client);
  for (const auto& [code, room] : state.rooms)
    if (const PlayerRecord* host = find_player(room, room.host); host && host->owner) hosted.count(host->owner->client());
  return hosted.allows_another({state.max_rooms_per_address, state.max_rooms_per_ipv6_48});
}

std::optional<std::string> abandoned_lobby(const RelayState& state) {
  const Instant now = state.now();
  std::optional<std::string> chosen;
  std::optional<Instant> chosen_at;
  for (const auto& [code, room] : state.rooms) {
    if (room.phase != Phase::lobby || room.quick_entries) continue;
    const auto at = emptied_at(room);
    if (!at || now - *at < kAbandonedLobbyAge) continue;
    // The strict comparison keeps the earlier code on a tie. Example: emptied at 40 s, now 100 s,
    // age 60 s qualifies.
    if (!chosen_at || *at < *chosen_at) {
      chosen = code;
      chosen_at = at;
    }
  }
  return chosen;
}

void close_empty_room(RelayState& state, std::string_view code) {
  state.rooms.remove(code);
}

}  // namespace qv::lobby
