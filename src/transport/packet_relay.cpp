// Placeholder until the packet relay is built.
#include "transport/packet_relay.hpp"

namespace qv::transport {

lobby::Result handle_binary(lobby::RelayState&, lobby::Seat& seat, const ConnHandle&, std::span<const std::uint8_t>) {
  if (!seat) return "Connection no longer owns this player";
  return "No active match";
}

}  // namespace qv::transport
