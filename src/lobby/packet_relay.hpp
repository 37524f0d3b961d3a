#pragma once
// Binary match packets: the envelope checks and the plain packet relay. Pure core
// code: no sockets, no Asio.
#include <cstdint>
#include <span>

#include "lobby/state.hpp"

namespace qv::lobby {

// Plain packet: kind 1, recipient (player id, or 0xFFFF for every other player),
// then 1-2048 bytes of payload.
inline constexpr std::uint8_t kPlainKind = 1;
inline constexpr std::uint8_t kReliableKind = 2;
inline constexpr std::size_t kPlainMin = 4;
inline constexpr std::size_t kPlainMax = 3 + 2048;

// The answer to a packet from a connection that does not own its seat (any more).
inline constexpr lobby::Result kNotOwner = "Connection no longer owns this player";

// One Binary message of a seated connection. Plain packets are forwarded here with
// the recipient field replaced by the sender's id; reliable frames go on to the
// reliable transport. Nothing on success, or the error text for the sender.
lobby::Result handle_binary(lobby::RelayState& state, lobby::Seat& seat, const ConnHandle& caller,
                            std::span<const std::uint8_t> bytes);

}  // namespace qv::lobby
