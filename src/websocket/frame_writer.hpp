#pragma once
// Frames the relay sends. A server's frames are unmasked and every message goes
// out as one final frame, so a frame is a 2-, 4- or 10-byte header and the
// payload as it is: many of them can be laid end to end and written at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/frame_reader.hpp"

namespace qv::websocket {

inline constexpr std::size_t header_size(std::size_t payload) {
  return payload < 126 ? 2 : payload <= 0xFFFF ? 4 : 10;
}

// Appends one whole frame. `compressed` marks a payload that is already
// deflated with the connection's negotiated extension.
void append_frame(std::string& out, Opcode op, std::string_view payload, bool compressed = false);

// A Close frame: empty when `code` is 0, otherwise the code alone.
void append_close(std::string& out, std::uint16_t code);

}  // namespace qv::websocket
