#pragma once
// Sharing the relay's 64 rooms: one client address may host only a few of them,
// and when all are taken, a lobby its players abandoned a while ago makes way for
// a new room. A running match never does: its players may be reconnecting.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lobby/state.hpp"

namespace qv::lobby {

// How long every player of a lobby must have been gone before the lobby may make
// way for a new room when all 64 are taken.
inline constexpr auto kAbandonedLobbyAge = std::chrono::seconds(60);

// Rooms whose host seat is owned (connected or not) by a connection from `client`.
// Zero for a client no per-address limit counts.
std::size_t rooms_hosted_from(const RelayState& state, const ClientAddress& client);

// True when `client` may host one more room: its address, and its IPv6 /48,
// host fewer than their caps.
bool may_host_another_room(const RelayState& state, const ClientAddress& client);

// The lobby whose players have all been gone for at least kAbandonedLobbyAge, the
// one emptied longest ago, if there is one. Matches and quick-match lobbies never
// qualify.
std::optional<std::string> abandoned_lobby(const RelayState& state);

// Removes a room whose players are all gone: nobody is told (nobody is connected),
// and a later `resume` of its seats answers as for any closed room.
void close_empty_room(RelayState& state, std::string_view code);

}  // namespace qv::lobby
