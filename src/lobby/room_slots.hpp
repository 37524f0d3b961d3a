#pragma once
// Sharing the relay's 64 rooms: one client address may host only a few of them,
// and when all are taken, a room nobody is connected to any more makes way for a
// new one instead of holding its slot for the whole reconnect window.
#include <optional>
#include <string>
#include <string_view>

#include "lobby/state.hpp"

namespace qv::lobby {

// Rooms whose host seat is owned (connected or not) by a connection from `client`.
// Zero for a client no per-address limit counts.
std::size_t rooms_hosted_from(const RelayState& state, const ClientAddress& client);

// True when `client` may host one more room: its address, and its IPv6 /48,
// host fewer than their caps.
bool may_host_another_room(const RelayState& state, const ClientAddress& client);

// The room with no connected player that has been empty longest (its last player
// lost the connection earliest), if there is one. Quick-match lobbies never qualify.
std::optional<std::string> longest_empty_room(const RelayState& state);

// Removes a room whose players are all gone: nobody is told (nobody is connected),
// and a later `resume` of its seats answers as for any closed room.
void close_empty_room(RelayState& state, std::string_view code);

}  // namespace qv::lobby
