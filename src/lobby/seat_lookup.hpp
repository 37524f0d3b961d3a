#pragma once
// Where a connection's seat leads: the one look-up of seat, room, player and
// owner that every seated command and every packet makes, and the search for the
// seat a connection owns when it holds none.
#include "lobby/state.hpp"

namespace qv::lobby {

// Each part is absent once the one before it is: no seat, the room closed, the
// player left the room. Callers answer each with their own words.
struct SeatLookup {
  bool seated = false;
  Room* room = nullptr;
  PlayerRecord* player = nullptr;
  bool owned = false;  // the player's owner is the caller, connected or not

  // The caller still holds the seat through this very connection.
  bool live() const { return owned && !player->disconnected_at; }
};

// The packet path makes this look-up for every packet: the room comes from the
// seat's own memory of it while no room was removed since.
inline SeatLookup look_up_seat(RelayState& state, const SeatBinding& seat, const ConnHandle& caller) {
  SeatLookup out;
  out.seated = true;
  out.room = state.rooms.room_of(seat);
  if (!out.room) return out;
  auto player = out.room->players.find(seat.player);
  if (player == out.room->players.end()) return out;
  out.player = &player->second;
  out.owned = out.player->owner == caller;
  return out;
}
inline SeatLookup look_up_seat(RelayState& state, const Seat& seat, const ConnHandle& caller) {
  return seat ? look_up_seat(state, *seat, caller) : SeatLookup{};
}

// The first seat (room by room, players in ascending id) owned by `handle`.
Seat find_seat(const RelayState& state, const ConnHandle& handle);

}  // namespace qv::lobby
