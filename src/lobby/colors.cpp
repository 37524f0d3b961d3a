// The colour a joining player gets when it asked for none (or for a taken one).
#include "lobby/colors.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace qv::lobby {

namespace {

constexpr std::uint8_t kColors = 6;
// Hue of each colour in degrees, as the games draw them.
constexpr std::array<int, kColors> kHue{60, 210, 0, 120, 30, 170};

int hue_distance(int a, int b) {
  int d = std::abs(a - b);
  return std::min(d, 360 - d);
}

}  // namespace

std::uint8_t choose_color(std::string_view game, const std::vector<std::uint8_t>& in_use, std::uint8_t random_byte) {
  auto used = [&](std::uint8_t c) { return std::find(in_use.begin(), in_use.end(), c) != in_use.end(); };
  std::vector<std::uint8_t> free;
  for (std::uint8_t c = 0; c < kColors; ++c)
    if (!used(c)) free.push_back(c);
  if (free.empty()) return 0;  // unreachable: a room never holds more than six players
  if (game == "ts" || in_use.empty()) return free[random_byte % free.size()];
  // The classic games have similar-looking colours: pick one as far as possible
  // from every colour already on the field so armies stay easy to tell apart.
  std::vector<std::pair<std::uint8_t, int>> nearest;
  int best = -1;
  for (std::uint8_t c : free) {
    int d = 360;
    for (std::uint8_t u : in_use)
      if (u < kColors) d = std::min(d, hue_distance(kHue[c], kHue[u]));
    nearest.emplace_back(c, d);
    best = std::max(best, d);
  }
  std::vector<std::uint8_t> kept;
  for (auto [c, d] : nearest)
    if (d == best) kept.push_back(c);
  return kept[random_byte % kept.size()];
}

}  // namespace qv::lobby
