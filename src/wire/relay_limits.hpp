#pragma once
// The relay's limits that browsers are told in the `capabilities` reply, kept here
// so that the reply and the rules that enforce them cannot drift apart.
#include <cstddef>
#include <cstdint>

namespace qv::wire {

inline constexpr std::size_t kMaxRooms = 64;
inline constexpr std::uint64_t kMaxPlayers = 6;

}  // namespace qv::wire
