/*
 * Saves a connection's handover state (handle, compression agreement, loop and tick state, seat,
 * buffered bytes and queued messages) into an image, and builds a ConnectionParts back from one.
 * write_connection and read_connection must walk the fields in the same order. The reader checks
 * each value against the limits a live connection keeps and throws base::ImageError on any breach,
 * so a damaged image fails instead of producing an impossible connection.
 */
#include "transport/connection_image.hpp"

#include "limits/loop_state_image.hpp"
#include "lobby/state_image.hpp"
#include "websocket/frame_reader.hpp"

namespace qv::transport {

namespace {

// A queue holds at most this many messages, and a Close.
constexpr std::size_t kMostWaiting = OutboundQueue::kCapacity + 1;
// This caps only the two outgoing buffers, control_out and write_rest, when they are read back.
constexpr std::size_t kMostBytes = 64u << 20;

// The bytes are taken first and then rejected if longer than `most`, so an oversized buffer ends
// the restore with an ImageError.
std::string checked_bytes(base::ImageReader& in, std::size_t most) {
  std::string bytes = in.bytes();
  if (bytes.size() > most) throw base::ImageError("a connection's buffer is larger than any it keeps");
  return bytes;
}

}  // namespace

// The compression fields follow a presence flag and are written only when compression was agreed;
// the reader expects exactly this layout.
void write_connection(base::ImageWriter& out, const ConnectionParts& parts) {
  out.handle(parts.handle);
  out.boolean(parts.deflate.has_value());
  if (parts.deflate) {
    out.u8(static_cast<std::uint8_t>(parts.deflate->client_window_bits));
    out.boolean(parts.deflate->client_window_named);
    out.boolean(parts.deflate->server_window_named);
  }
  limits::write_loop_state(out, parts.loop, parts.ticks);
  lobby::write_seat(out, parts.seat);
  out.bytes(parts.unread);
  out.bytes(parts.control_out);
  out.bytes(parts.write_rest);
  // The message count comes before the messages so the reader can bound it before reading any.
  out.u32(static_cast<std::uint32_t>(parts.waiting.size()));
  for (const auto& message : parts.waiting) out.message(message);
}

void read_connection(base::ImageReader& in, std::uint32_t format, ConnectionParts& parts) {
  parts.handle = in.handle();
  // A restored connection needs a live, open queue to deliver into.
  if (!parts.handle) throw base::ImageError("a connection without a handle");
  if (parts.handle->closed()) throw base::ImageError("a connection whose queue is closed");
  if (in.boolean()) {
    websocket::DeflateAgreement deflate;
    // 8 to 15 is the window range permessage-deflate allows.
    deflate.client_window_bits = in.u8();
    if (deflate.client_window_bits < 8 || deflate.client_window_bits > 15)
      throw base::ImageError("a compression window out of range");
    deflate.client_window_named = in.boolean();
    deflate.server_window_named = in.boolean();
    parts.deflate = deflate;
  }
  auto [loop, ticks] = limits::read_loop_state(in, format);
  parts.loop = loop;
  parts.ticks = ticks;
  parts.seat = lobby::read_seat(in, format);
  // Unread bytes are at most one partial frame, so they cannot exceed the largest message plus the
  // largest client frame header.
  parts.unread = checked_bytes(in, limits::kMaxMessageBytes + websocket::kMaxClientHeader);
  parts.control_out = checked_bytes(in, kMostBytes);
  parts.write_rest = checked_bytes(in, kMostBytes);
  const std::size_t waiting = in.count(kMostWaiting, 5);
  // The reserve comes after the count is bounded, so a corrupt count cannot force a huge
  // allocation.
  parts.waiting.reserve(waiting);
  for (std::size_t i = 0; i < waiting; ++i) parts.waiting.push_back(in.message());
}

}  // namespace qv::transport
