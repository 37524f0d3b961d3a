#pragma once
// The one entry point of every control message, and the state-wide operations the
// connection task and the timer task call under the state lock.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

// Runs one command for the connection `caller` whose seat binding is `seat` (read
// and written). The state lock is held by the caller for the whole call.
Result dispatch_command(RelayState& state, Seat& seat, const ConnHandle& caller, wire::Command command);

// The first seat (room by room, players in ascending id) owned by `handle`.
Seat find_seat(const RelayState& state, const ConnHandle& handle);

// The relay-wide clean-up run before every command, on every keep-alive tick and
// on every quick-match timer tick.
void run_sweep(RelayState& state);

}  // namespace qv::lobby
