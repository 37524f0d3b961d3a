#pragma once
// The room-level side of the reliable transport: incoming kind-2 frames.
#include <cstdint>
#include <span>
#include <string>

#include "lobby/state.hpp"

namespace qv::lobby {

// Browser -> relay frame: kind 2, recipient, sequence number, acknowledgement,
// then 1-2048 bytes of payload.
inline constexpr std::size_t kIncomingHeader = 11;
inline constexpr std::size_t kIncomingMin = kIncomingHeader + 1;
inline constexpr std::size_t kIncomingMax = kIncomingHeader + 2048;
inline constexpr std::uint16_t kEveryone = 0xFFFF;

// A kind-2 message from `sender` of the room `room_code` that passed the common
// envelope checks (ownership, 12-2059 bytes). `room` is that room's record.
lobby::Result handle_reliable_frame(lobby::RelayState& state, const std::string& room_code,
                                    lobby::Room& room, std::uint16_t sender,
                                    std::span<const std::uint8_t> bytes);

}  // namespace qv::lobby
