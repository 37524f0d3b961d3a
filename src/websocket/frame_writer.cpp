/*
 * Writes unmasked server frames into a caller's string. append_frame writes the FIN bit, RSV1 when
 * the payload is deflated, the opcode, and the shortest of the three length forms, then the
 * payload. append_close builds a two-byte big-endian body from a close code and hands it to
 * append_frame.
 */
#include "websocket/frame_writer.hpp"

namespace qv::websocket {

void append_frame(std::string& out, Opcode op, std::string_view payload, bool compressed) {
  const std::size_t n = payload.size();
  char header[10];
  header[0] = static_cast<char>(0x80 | (compressed ? 0x40 : 0) | static_cast<std::uint8_t>(op));
  std::size_t used = 2;
  if (n < 126) {
    header[1] = static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<char>(n >> 8);
    header[3] = static_cast<char>(n);
    used = 4;
  } else {
    header[1] = 127;
    // Eight big-endian length bytes: for n = 70000 they are 00 00 00 00 00 01 11 70.
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<char>(std::uint64_t(n) >> (56 - 8 * i));
    used = 10;
  }
  out.append(header, used);
  out.append(payload);
}

void append_close(std::string& out, std::uint16_t code) {
  if (code == 0) {
    append_frame(out, Opcode::close, {});
    return;
  }
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
  append_frame(out, Opcode::close, std::string_view(body, 2));
}

}  // namespace qv::websocket
