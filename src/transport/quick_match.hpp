#pragma once
// Quick matchmaking: the queue command and the pairing step. Pure core code.
// Reached only while the community relay flag is clear.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::transport {

lobby::Result handle_quick_queue(lobby::RelayState& state, lobby::Seat& seat, const ConnHandle& caller,
                                 wire::cmd::QuickQueue& c);

// Forms at most one quick room from the oldest compatible pair.
void run_matchmaker(lobby::RelayState& state);

}  // namespace qv::transport
