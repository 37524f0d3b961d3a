/*
 * Turns a running relay into an image and back. write_image_header and read_image_header frame a
 * small header that can be refused early, and format_refusal decides whether a format is readable.
 * write_relay_image lays out the counters, the relay state, the two listener slots and the
 * connections, and collects their descriptors in order. read_relay_image reads the same layout in
 * the same order, turns each descriptor index back into an acceptor or a socket, and closes every
 * descriptor it did not use.
 */
#include "front/relay_image.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <unordered_set>

#include <sys/socket.h>
#include <unistd.h>

#include "base/image_codec.hpp"
#include "base/relay_counters.hpp"
#include "base/relay_counters_image.hpp"
#include "lobby/state_image.hpp"
#include "transport/websocket_handshake.hpp"

namespace qv::front {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kMagic = "quorvantis-relay state";
// Written in a listener slot in place of a descriptor index when that listener is absent;
// read_relay_image checks for it before calling take.
constexpr std::uint32_t kNoListener = 0xffffffffu;
// Connections, listeners and some room to spare.
constexpr std::size_t kMostDescriptors = 4096;

// The protocol of a socket this process did not open.
tcp protocol_of(int fd) {
  // getsockname fails on a descriptor that is not a socket; otherwise the address family picks the
  // protocol that the acceptor or socket is opened with.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw base::ImageError("a handed socket is not a socket");
  if (address.ss_family == AF_INET) return tcp::v4();
  if (address.ss_family == AF_INET6) return tcp::v6();
  throw base::ImageError("a handed socket is not a TCP socket");
}

// Takes descriptor number `index` (each at most once).
int take(std::vector<int>& descriptors, std::uint32_t index) {
  // Setting the slot to -1 makes a second claim on the same index throw, and lets read_relay_image
  // close afterwards exactly the slots nobody took. With three descriptors, index 3 throws, and so
  // does index 1 taken twice.
  if (index >= descriptors.size() || descriptors[index] < 0) throw base::ImageError("a socket number out of range");
  return std::exchange(descriptors[index], -1);
}

}  // namespace

// The field order here must match read_image_header: magic, format, size, descriptor count.
std::string write_image_header(const ImageHeader& header) {
  base::ImageWriter out;
  out.bytes(kMagic);
  out.u32(header.format);
  out.u64(header.size);
  out.u32(header.descriptors);
  return out.take();
}

ImageHeader read_image_header(std::string_view bytes) {
  base::ImageReader in(bytes);
  if (in.bytes() != kMagic) throw base::ImageError("not a relay state");
  ImageHeader header;
  header.format = in.u32();
  header.size = in.u64();
  header.descriptors = in.u32();
  in.expect_end();
  // A header naming more sockets than this is refused before the image itself is read.
  if (header.descriptors > kMostDescriptors) throw base::ImageError("more sockets than a relay holds");
  return header;
}

std::optional<std::string> format_refusal(std::uint32_t format, std::uint32_t mine) {
  // With mine = 3, formats 3 and 2 pass, and format 1 gives "state format 1 is unknown to this
  // relay (it reads format 2 and 3)"; with mine = 1, only format 1 passes.
  if (format == mine || (mine > 1 && format == mine - 1)) return std::nullopt;
  std::string reads = std::to_string(mine);
  if (mine > 1) reads = std::to_string(mine - 1) + " and " + reads;
  return "state format " + std::to_string(format) + " is unknown to this relay (it reads format " + reads + ")";
}

OutgoingImage write_relay_image(const app::AppState& app, std::uint32_t format, int relay_listener,
                                int metrics_listener,
                                const std::vector<std::shared_ptr<transport::HandedConnection>>& going) {
  OutgoingImage image;
  base::ImageWriter out;
  base::write_counters(out, base::relay_counters());
  lobby::write_relay_state(out, app.relay);
  // Each present listener gets the next position in image.descriptors as its index. With relay
  // listener fd 10, no metrics listener and connections on fds 12 and 13, the indices written are
  // 0, kNoListener, then 1 and 2, and descriptors ends as {10, 12, 13}.
  auto listener = [&](int fd) {
    if (fd < 0) return out.u32(kNoListener);
    out.u32(static_cast<std::uint32_t>(image.descriptors.size()));
    image.descriptors.push_back(fd);
  };
  listener(relay_listener);
  listener(metrics_listener);
  out.u32(static_cast<std::uint32_t>(going.size()));
  for (const auto& connection : going) {
    out.u32(static_cast<std::uint32_t>(image.descriptors.size()));
    image.descriptors.push_back(connection->descriptor());
    connection->write_image(out);
  }
  (void)format;  // the layout of format 1; a later format writes its own
  image.bytes = out.take();
  image.connections = going.size();
  image.rooms = app.relay.rooms.size();
  return image;
}

RestoredRelay read_relay_image(std::string_view bytes, std::vector<int> descriptors, std::shared_ptr<app::AppState> app,
                               asio::io_context& loop, std::uint32_t format) {
  RestoredRelay restored;
  try {
    base::ImageReader in(bytes);
    // The lock is held for the whole read, so other tasks that take it never see the relay state
    // half filled.
    std::lock_guard lock(app->state_lock);
    // Reads must follow write_relay_image's order exactly: counters, relay state, the two listener
    // slots, then the connections.
    base::read_counters(in, base::relay_counters(), format);
    lobby::read_relay_state(in, app->relay, format);
    auto listener = [&](std::optional<tcp::acceptor>& into) {
      const std::uint32_t index = in.u32();
      if (index == kNoListener) return;
      const int fd = take(descriptors, index);
      // take has already cleared the slot, so the final cleanup would not close this descriptor;
      // it is closed here before the rethrow.
      try {
        into.emplace(loop.get_executor(), protocol_of(fd), fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
    };
    listener(restored.relay_listener);
    listener(restored.metrics_listener);
    const std::size_t count = in.count(kMostDescriptors, 4);
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = take(descriptors, in.u32());
      transport::LoopSocket socket(loop.get_executor());
      try {
        socket.assign(protocol_of(fd), fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
      socket.non_blocking(true);
      restored.connections.push_back(transport::restore_connection(std::move(socket), in, format, app));
    }
    in.expect_end();
    // A handle the state names whose connection did not come along (it cannot
    // happen between two relays) must not take messages nobody writes.
    std::unordered_set<const OutboundQueue*> owned;
    for (const auto& connection : restored.connections) owned.insert(connection->handle().get());
    for (const auto& handle : in.handles())
      if (!owned.contains(handle.get()) && !handle->closed()) handle->close();
    restored.rooms = app->relay.rooms.size();
  } catch (...) {
    // Untaken descriptors are closed on any failure; those already held by restored's acceptors
    // and sockets close as restored is destroyed.
    for (int fd : descriptors)
      if (fd >= 0) ::close(fd);
    throw;
  }
  // Descriptors the image never named are closed on success too, so none stays open unowned.
  for (int fd : descriptors)
    if (fd >= 0) ::close(fd);
  return restored;
}

}  // namespace qv::front
