#pragma once
// The `transport` command of the reliable transport.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

// Negotiation in the lobby, acknowledgement, window refill and resume replay
// during the match.
Result handle_transport_command(RelayState& state, Seat& seat, const ConnHandle& caller,
                                const wire::cmd::Transport& c);

}  // namespace qv::lobby
