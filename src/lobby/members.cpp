#include "lobby/members.hpp"

#include "lobby/rooms.hpp"
#include "lobby/seats.hpp"

namespace qv::lobby {

MemberCheck check_member(RelayState& state, const Seat& seat, bool quick_allowed) {
  MemberCheck out;
  if (!seat) {
    out.error = "Join a room first";
    return out;
  }
  out.code = seat->room;
  out.id = seat->player;
  out.room = find_room(state, seat->room);
  if (!out.room) {
    out.error = "Room has closed";
    return out;
  }
  out.player = find_player(*out.room, seat->player);
  if (!out.player) {
    out.error = "You are no longer in this room";
  } else if (out.room->phase != Phase::lobby) {
    out.error = "Match settings are locked";
  } else if (out.room->quick_entries && !quick_allowed) {
    out.error = "Quick match settings are automatic";
  }
  return out;
}

Result finish_member_command(RelayState& state, const std::string& code) {
  broadcast_room(state, code);
  return run_automatic_start(state, code);
}

}  // namespace qv::lobby
