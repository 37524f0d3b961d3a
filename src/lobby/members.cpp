/*
 * Room-member commands are gated and followed up here. check_member turns the caller's seat into
 * its room and player record and reports the first rule that fails. finish_member_command
 * publishes the change and may start the match.
 */
#include "lobby/members.hpp"

#include "lobby/broadcast.hpp"
#include "lobby/seat_lookup.hpp"
#include "lobby/start.hpp"

namespace qv::lobby {

MemberCheck check_member(RelayState& state, const Seat& seat, const ConnHandle& caller, bool quick_allowed) {
  MemberCheck out;
  const SeatLookup found = look_up_seat(state, seat, caller);
  if (!found.seated) {
    out.error = "Join a room first";
    return out;
  }
  // Code and id are filled before the room check, so a refused command still names its seat.
  out.code = seat->room;
  out.id = seat->player;
  out.room = found.room;
  if (!out.room) {
    out.error = "Room has closed";
    return out;
  }
  out.player = found.player;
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
