// The `transport` command: a browser negotiates the reliable transport in the
// lobby, and during the match reports what it holds so that its window refills
// or, after a resume, everything it missed is sent again.
#include "lobby/transport_command.hpp"

#include "lobby/seat_lookup.hpp"
#include "reliable/stream.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

lobby::Result handle_transport_command(lobby::RelayState& state, lobby::Seat& seat,
                                       const ConnHandle& caller, const wire::cmd::Transport& c) {
  const SeatLookup found = look_up_seat(state, seat, caller);
  if (!found.seated) return "Join a room first";
  if (!found.room) return "Room has closed";
  if (!found.player) return "Unknown player";
  if (!found.live()) return "Connection no longer owns this player";
  lobby::Room& room = *found.room;
  lobby::PlayerRecord& player = *found.player;

  switch (room.phase) {
    case lobby::Phase::lobby:
      // Nothing has been numbered before the match, so a browser that claims to
      // hold frames is out of step with this relay.
      if (c.received != 0) return "Invalid initial transport acknowledgement";
      player.reliable = true;
      break;
    case lobby::Phase::playing:
      if (!player.reliable) return "Transport is not active";
      if (auto error = reliable::acknowledge(player.transport, c.received, c.replay)) return error;
      if (!reliable::pump(player.transport, player.owner, false)) return "Slow transport connection";
      break;
    default:
      return "Transport is not active";
  }

  // A refused answer is not an error: the browser asks again with its next probe.
  queue_message(caller, Message::text(make_payload(wire::event_transport_ack(c.probe, player.transport.received))));
  return lobby::kOk;
}

}  // namespace qv::lobby
