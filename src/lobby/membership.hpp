#pragma once
// Players leaving rooms, and quick-match lobbies coming apart.
#include <string_view>

#include "lobby/state.hpp"

namespace qv::lobby {

// Takes a player out of its room (no owner check); dissolves a quick-match lobby.
// Does not broadcast: its callers do.
void remove_player(RelayState& state, std::string_view room_code, std::uint16_t player);

// A quick-match lobby loses a player: the room goes and the other waiting browsers
// return to the queue.
void dissolve_quick_room(RelayState& state, std::string_view room_code, const ConnHandle& removed_owner);

// Takes every entry of `handle` out of the quick-match queue.
void drop_quick_entries(RelayState& state, const ConnHandle& handle);

// Dissolves quick-match rooms still in the lobby 120 s after they were formed,
// removing the player who held the start up (step 2 of the sweep).
void expire_quick_preparation(RelayState& state);

}  // namespace qv::lobby
