#pragma once
// Lobby chat and mission chat.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

Result handle_chat(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Chat& c);
Result handle_mission_chat(RelayState& state, const ConnHandle& caller, const wire::cmd::MissionChat& c);

}  // namespace qv::lobby
