#pragma once
// Seats, settings and match start.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

Result handle_player(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Player& c);
Result handle_ready(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Ready& c);
Result handle_configure(RelayState& state, Seat& seat, const ConnHandle& caller, wire::cmd::Configure& c);
Result handle_start(RelayState& state, Seat& seat, const ConnHandle& caller);

// After a member command: a quick-match room whose two players are ready starts at
// once, as if its host had sent `start`. Its error, if any, is the result.
Result run_automatic_start(RelayState& state, const std::string& code);

// The start event's seed: the low 15 bits of a fresh UUID's first four bytes read
// little-endian, never 0.
std::uint32_t draw_seed(RandomSource& random);

bool settings_valid(const wire::Settings& settings);
// The side limit of a game: 6 for "ra", 1 otherwise.
std::uint8_t side_limit(std::string_view game);
// A colour for a joining player, from the colours not used by present players.
std::uint8_t choose_color(std::string_view game, const std::vector<std::uint8_t>& in_use, std::uint8_t random_byte);

}  // namespace qv::lobby
