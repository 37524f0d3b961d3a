#pragma once
// Match start: the one irreversible step of a room, from lobby to playing.
#include <cstdint>
#include <string>

#include "base/random.hpp"
#include "lobby/state.hpp"

namespace qv::lobby {

Result handle_start(RelayState& state, Seat& seat, const ConnHandle& caller);

// After a member command: a quick-match room whose two players are ready starts at
// once, as if its host had sent `start`. Its error, if any, is the result.
Result run_automatic_start(RelayState& state, const std::string& code);

// The start event's seed: the low 15 bits of a fresh UUID's first four bytes read
// little-endian, never 0.
std::uint32_t draw_seed(RandomSource& random);

}  // namespace qv::lobby
