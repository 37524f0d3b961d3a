#pragma once
// What a connection hands over besides its socket and the relay state, as bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/image_codec.hpp"
#include "base/outbound.hpp"
#include "limits/connection_limits.hpp"
#include "lobby/room_table.hpp"
#include "websocket/permessage_deflate.hpp"

namespace qv::transport {

struct ConnectionParts {
  ConnHandle handle;
  std::optional<websocket::DeflateAgreement> deflate;
  limits::LoopState loop{Instant{}};
  limits::TickSchedule ticks{Instant{}};
  lobby::Seat seat;
  std::string unread;       // bytes read and not yet a whole frame
  std::string control_out;  // a keep-alive Ping not yet written
  std::string write_rest;   // what the socket has not yet taken of the write under way
  std::vector<Message> waiting;  // the queue, in order
};

// The frame reader's own state follows (`FrameReader::save`), read back by the
// connection's reader once the connection is built around it.
void write_connection(base::ImageWriter& out, const ConnectionParts& parts);

// Fills `parts`; the handle is one of the image's. Throws base::ImageError.
void read_connection(base::ImageReader& in, std::uint32_t format, ConnectionParts& parts);

}  // namespace qv::transport
