#pragma once
// Side and colour, readiness and match settings of a lobby.
#include <cstdint>
#include <string_view>

#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

Result handle_player(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Player& c);
Result handle_ready(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Ready& c);
Result handle_configure(RelayState& state, Seat& seat, const ConnHandle& caller, wire::cmd::Configure& c);

bool settings_valid(const wire::Settings& settings);
// The side limit of a game: 6 for "ra", 1 otherwise.
std::uint8_t side_limit(std::string_view game);

}  // namespace qv::lobby
