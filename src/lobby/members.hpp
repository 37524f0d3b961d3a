#pragma once
// The checks every room-member command passes before it acts, and what follows
// every successful one: the room broadcast and the automatic start of a full
// quick-match room.
#include "lobby/state.hpp"

namespace qv::lobby {

struct MemberCheck {
  Result error;  // set when the command is refused
  std::string code;
  std::uint16_t id = 0;
  Room* room = nullptr;
  PlayerRecord* player = nullptr;
};

// Seat bound, room present, player present, room still in the lobby and, for a
// quick-match room, only the commands that `quick_allowed` marks (ready, start).
// Ownership is the dispatcher's check, made before any handler runs.
MemberCheck check_member(RelayState& state, const Seat& seat, const ConnHandle& caller, bool quick_allowed);

// Broadcasts the room, then runs the automatic start check; an error of that start
// becomes the result of the member command (whose own changes stay).
Result finish_member_command(RelayState& state, const std::string& code);

}  // namespace qv::lobby
