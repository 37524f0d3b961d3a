#pragma once
// The colour a joining player gets when it asked for none (or for a taken one).
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::lobby {

// A colour for a joining player, from the colours not used by present players.
std::uint8_t choose_color(std::string_view game, const std::vector<std::uint8_t>& in_use, std::uint8_t random_byte);

}  // namespace qv::lobby
