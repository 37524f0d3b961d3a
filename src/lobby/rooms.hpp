#pragma once
// Rooms: create, join, lookup, list, publish, rename, leave, and the two shared
// operations every room change uses.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

Result handle_create(RelayState& state, Seat& seat, const ConnHandle& caller, wire::cmd::Create& c);
Result handle_join(RelayState& state, Seat& seat, const ConnHandle& caller, wire::cmd::Join& c);
Result handle_lookup(RelayState& state, const ConnHandle& caller, const wire::cmd::Lookup& c);
Result handle_list(RelayState& state, const ConnHandle& caller, const wire::cmd::List& c);
Result handle_publish(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Publish& c);
Result handle_rename(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Rename& c);
Result handle_leave(RelayState& state, Seat& seat, const ConnHandle& caller);

// Takes a player out of its room (no owner check); dissolves a quick-match lobby.
// Does not broadcast: its callers do.
void remove_player(RelayState& state, std::string_view room_code, std::uint16_t player);

// Sends one `room` event, built once, to every connected player; players whose
// queue refuses it lose their connection state and the event is sent again.
void broadcast_room(RelayState& state, std::string_view room_code);

// A quick-match lobby loses a player: the room goes and the other waiting browsers
// return to the queue.
void dissolve_quick_room(RelayState& state, std::string_view room_code, const ConnHandle& removed_owner);

// Takes every entry of `handle` out of the quick-match queue.
void drop_quick_entries(RelayState& state, const ConnHandle& handle);

// Dissolves quick-match rooms still in the lobby 120 s after they were formed,
// removing the player who held the start up (step 2 of the sweep).
void expire_quick_preparation(RelayState& state);

// The `room` event of one room as it stands now, written once for every recipient.
std::string room_event_text(const Room& room, std::string_view code, Instant now);

}  // namespace qv::lobby
