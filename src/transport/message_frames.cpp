#include "transport/message_frames.hpp"

#include <string_view>

#include "websocket/deflate.hpp"
#include "websocket/frame_writer.hpp"

namespace qv::transport {

namespace ws = qv::websocket;

void append_message(std::string& into, const Message& message, bool deflate_agreed) {
  const std::string_view bytes = message.data ? std::string_view(*message.data) : std::string_view();
  switch (message.kind) {
    case MessageKind::text:
      // Binary packets always go out as they are.
      if (deflate_agreed && bytes.size() >= ws::kCompressMin) {
        const std::string& deflated = message.data->derived(ws::deflate_message);
        if (deflated.size() < bytes.size()) {
          ws::append_frame(into, ws::Opcode::text, deflated, true);
          break;
        }
      }
      ws::append_frame(into, ws::Opcode::text, bytes);
      break;
    case MessageKind::binary: ws::append_frame(into, ws::Opcode::binary, bytes); break;
    case MessageKind::ping:
    case MessageKind::pong:
      // A control frame carries at most 125 bytes; a longer one could not be sent.
      if (bytes.size() <= 125)
        ws::append_frame(into, message.kind == MessageKind::ping ? ws::Opcode::ping : ws::Opcode::pong, bytes);
      break;
    case MessageKind::close: break;  // never queued: a Close seals the queue instead
  }
}

}  // namespace qv::transport
