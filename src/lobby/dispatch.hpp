#pragma once
// The one entry point of every control message.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

// Runs one command for the connection `caller` whose seat binding is `seat` (read
// and written). The state lock is held by the caller for the whole call.
Result dispatch_command(RelayState& state, Seat& seat, const ConnHandle& caller, wire::Command command);

}  // namespace qv::lobby
