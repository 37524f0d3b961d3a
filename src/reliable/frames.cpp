// Placeholder until the reliable transport is built.
#include "reliable/frames.hpp"

namespace qv::reliable {

lobby::Result handle_reliable_frame(lobby::RelayState&, std::string_view, std::uint16_t, std::span<const std::uint8_t>) {
  return "No active match";
}
lobby::Result handle_transport_command(lobby::RelayState&, lobby::Seat&, const ConnHandle&, const wire::cmd::Transport&) {
  return "Join a room first";
}

}  // namespace qv::reliable
