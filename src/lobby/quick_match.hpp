#pragma once
// Quick matchmaking: the queue command and the pairing step. Pure core code.
// Reached only while the community relay flag is clear.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

inline constexpr std::size_t kQuickMapLimit = 32;
inline constexpr std::size_t kQuickMapIdBytes = 24;

lobby::Result handle_quick_queue(lobby::RelayState& state, lobby::Seat& seat, const ConnHandle& caller,
                                 wire::cmd::QuickQueue& c);

// Forms at most one quick room from the oldest compatible pair.
void run_matchmaker(lobby::RelayState& state);

// The visitor id, the two options (one "td", one "ra") and their maps of a
// quick_queue request are acceptable.
bool quick_request_valid(const wire::cmd::QuickQueue& c);

// A game build both browsers offered, with the maps both have (by id and hash), in
// the order of the first browser's list.
struct MatchOption {
  std::string game, engine, data;
  std::vector<wire::QuickMap> maps;
};

// For each option of `a` in order, the first option of `b` of the same build; kept
// when they share at least one map.
std::vector<MatchOption> match_options(const std::vector<wire::QuickGame>& a, const std::vector<wire::QuickGame>& b);

// The name the second browser joins under: two names that differ only in letter case
// would clash in the room, so the joiner's gets a "-2" suffix within the 11 bytes
// the games can draw.
std::string joining_name(std::string_view host_name, std::string_view joiner_name);

// The fixed settings of a quick room on `map`.
wire::Settings automatic_settings(std::string_view game, const wire::QuickMap& map);

}  // namespace qv::lobby
