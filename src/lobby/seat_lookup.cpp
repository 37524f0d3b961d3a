/*
 * Scans every room's players for the first seat a connection owns.
 */
#include "lobby/seat_lookup.hpp"

namespace qv::lobby {

Seat find_seat(const RelayState& state, const ConnHandle& handle) {
  // An empty handle returns no seat without scanning.
  if (!handle) return std::nullopt;
  for (const auto& [code, room] : state.rooms)
    for (const auto& [id, p] : room.players)
      if (p.owner == handle) return SeatBinding{code, id};
  return std::nullopt;
}

}  // namespace qv::lobby
