#pragma once
// Voice signalling between the players of one match, and the ICE server list.
// Reached only while the community relay flag is clear.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

Result handle_voice_config(RelayState& state, Seat& seat, const ConnHandle& caller);
Result handle_voice(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Voice& c);

}  // namespace qv::lobby
