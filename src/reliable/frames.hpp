#pragma once
// The room-level side of the reliable transport: incoming kind-2 frames, the
// `transport` command and the start check.
#include <cstdint>
#include <span>

#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::reliable {

// A kind-2 message from `sender` of `room_code` that passed the common envelope
// checks (ownership, 12-2059 bytes).
lobby::Result handle_reliable_frame(lobby::RelayState& state, std::string_view room_code,
                                    std::uint16_t sender, std::span<const std::uint8_t> bytes);

lobby::Result handle_transport_command(lobby::RelayState& state, lobby::Seat& seat,
                                       const ConnHandle& caller, const wire::cmd::Transport& c);

}  // namespace qv::reliable
