#pragma once
// The `room` event that shows every change of a room to its connected players.
#include <string>
#include <string_view>

#include "lobby/state.hpp"

namespace qv::lobby {

// Sends one `room` event, built once, to every connected player; players whose
// queue refuses it lose their connection state and the event is sent again.
void broadcast_room(RelayState& state, std::string_view room_code);

// The `room` event of one room as it stands now, written once for every recipient.
std::string room_event_text(const Room& room, std::string_view code, Instant now);

}  // namespace qv::lobby
