#pragma once
// Binary match packets: the envelope checks and the plain packet relay. Pure core
// code: no sockets, no Asio.
#include <cstdint>
#include <span>

#include "lobby/state.hpp"

namespace qv::transport {

lobby::Result handle_binary(lobby::RelayState& state, lobby::Seat& seat, const ConnHandle& caller,
                            std::span<const std::uint8_t> bytes);

}  // namespace qv::transport
