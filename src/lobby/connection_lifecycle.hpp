#pragma once
// What the connection task asks of the relay state, under the state lock, at its
// keep-alive tick, before each browser message and when it ends.
#include "lobby/state.hpp"

namespace qv::lobby {

// True while the bound room and player exist, the player is connected and owned
// by `handle`, and (with `check_match_age`) its match is not older than 6 hours.
bool seat_still_owned(RelayState& state, const SeatBinding& seat, const ConnHandle& handle, bool check_match_age);

// The disconnect steps of an ending connection, in order: its quick entries go,
// its seat is handed to connection_lost and the room broadcast, its presence and
// activity are cleaned (with the activity notification when the visitor count
// changed). Last, the queue is sealed: it takes nothing more, while what it holds
// may still be written before the Close. The caller closes the socket.
void connection_ended(RelayState& state, const ConnHandle& handle);

// Host control "stop": a close message to every seated player (it needs no free
// place in the queue, so a full queue cannot keep a seat open), then every room and
// the quick-match queue are emptied.
void stop_all_games(RelayState& state);

}  // namespace qv::lobby
