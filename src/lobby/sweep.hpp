#pragma once
// The relay-wide clean-up, run before every command, on every keep-alive tick and
// on every quick-match timer tick. Every time limit of the lobby is checked here.
#include "lobby/state.hpp"

namespace qv::lobby {

void run_sweep(RelayState& state);

// The next sweep walks every table whatever is due.
void make_every_walk_due(RelayState& state);

}  // namespace qv::lobby
