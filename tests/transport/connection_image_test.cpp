// A connection's own part of an upgrade's image: everything that says where its
// browser's session stands comes back as it was, and a damaged part is refused.
#include <gtest/gtest.h>

#include <string>

#include "base/image_codec.hpp"
#include "transport/connection_image.hpp"

namespace qv::transport {
namespace {

// Every part is given a value other than its default, and the same payload is queued twice, so a
// round trip that drops a field or splits a shared buffer shows up as a difference.
ConnectionParts sample(Instant t) {
  ConnectionParts parts;
  parts.handle = make_connection(ClientAddress{"2001:db8:1:2::/64", true, "2001:db8:1::/48"});
  // These three values are read back as client_window_bits 10, client_window_named true and
  // server_window_named false.
  parts.deflate = websocket::DeflateAgreement{10, true, false};
  parts.loop = limits::LoopState(t);
  parts.loop.control_count = 7;
  parts.loop.error_count = 3;
  parts.loop.registered = true;
  parts.ticks = limits::TickSchedule(t + std::chrono::seconds(15));
  parts.seat = lobby::SeatBinding{"84665cf994d04f3ea7a58bde47f9bf4a", 4};
  parts.unread = std::string("\x81\x85", 2);  // a frame's first bytes
  parts.control_out = std::string("\x89\x00", 2);
  parts.write_rest = "the end of a write";
  const Payload shared = make_payload("a packet for everyone");
  parts.waiting = {Message::text(make_payload("{\"type\":\"status\"}")), Message::binary(shared),
                   Message::binary(shared), Message::close()};
  return parts;
}

// Writes only the connection's part of an image and returns the bytes.
std::string image_of(const ConnectionParts& parts) {
  base::ImageWriter out;
  write_connection(out, parts);
  return out.take();
}

TEST(ConnectionImage, RoundTripKeepsEverything) {
  const Instant t{std::chrono::hours(5)};
  const auto original = sample(t);
  const std::string bytes = image_of(original);
  base::ImageReader in(bytes);
  ConnectionParts read;
  read_connection(in, base::kImageFormat, read);
  // at_end shows that the reader used exactly the bytes the writer produced, with none left over.
  EXPECT_TRUE(in.at_end());

  EXPECT_EQ(read.handle->client(), original.handle->client());
  EXPECT_FALSE(read.handle->closed());
  ASSERT_TRUE(read.deflate);
  EXPECT_EQ(read.deflate->client_window_bits, 10);
  EXPECT_TRUE(read.deflate->client_window_named);
  EXPECT_FALSE(read.deflate->server_window_named);
  EXPECT_EQ(read.loop.control_count, 7);
  EXPECT_EQ(read.loop.error_count, 3);
  EXPECT_TRUE(read.loop.registered);
  EXPECT_EQ(read.loop.connected_at, t);
  EXPECT_EQ(read.ticks.next(), t + std::chrono::seconds(15));
  ASSERT_TRUE(read.seat);
  EXPECT_EQ(*read.seat, *original.seat);
  EXPECT_EQ(read.unread, original.unread);
  EXPECT_EQ(read.control_out, original.control_out);
  EXPECT_EQ(read.write_rest, original.write_rest);
  ASSERT_EQ(read.waiting.size(), 4u);
  EXPECT_EQ(*read.waiting[0].data, "{\"type\":\"status\"}");
  EXPECT_EQ(read.waiting[1].kind, MessageKind::binary);
  // Two messages that shared one buffer when written still share one buffer after reading.
  EXPECT_EQ(read.waiting[1].data, read.waiting[2].data) << "one packet stays one buffer";
  EXPECT_EQ(read.waiting[3].kind, MessageKind::close);
  // Writing the parts that were read gives the same bytes again, so nothing written was lost or
  // changed.
  EXPECT_EQ(image_of(read), bytes);
}

// Absent compression, an absent seat and an empty queue are written as absent and are read back as
// absent.
TEST(ConnectionImage, PlainConnectionWithoutSeatOrCompression) {
  auto parts = sample(Instant{std::chrono::hours(5)});
  parts.deflate.reset();
  parts.seat.reset();
  parts.waiting.clear();
  const std::string bytes = image_of(parts);
  base::ImageReader in(bytes);
  ConnectionParts read;
  read_connection(in, base::kImageFormat, read);
  EXPECT_FALSE(read.deflate);
  EXPECT_FALSE(read.seat);
  EXPECT_TRUE(read.waiting.empty());
}

TEST(ConnectionImage, DamagedImagesAreRefused) {
  const auto parts = sample(Instant{std::chrono::hours(5)});
  const std::string bytes = image_of(parts);
  // Cut anywhere, the image cannot be read.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    // Every proper prefix, from empty up to one byte short, must throw ImageError, so a cut image
    // never reads as complete.
    base::ImageReader in(std::string_view(bytes).substr(0, cut));
    ConnectionParts read;
    EXPECT_THROW(read_connection(in, base::kImageFormat, read), base::ImageError) << cut;
  }
  {
    // A closed queue cannot belong to a connection that is handed over.
    auto closed = parts;
    // The writer accepts a closed handle; only the reader refuses it.
    closed.handle = make_connection();
    closed.handle->close();
    const std::string image = image_of(closed);
    base::ImageReader in(image);
    ConnectionParts read;
    EXPECT_THROW(read_connection(in, base::kImageFormat, read), base::ImageError);
  }
  {
    // More waiting messages than a queue holds.
    auto crowded = parts;
    // Two more messages than kCapacity: the writer still writes them all, and the reader refuses
    // the part.
    crowded.waiting.assign(OutboundQueue::kCapacity + 2, Message::text(make_payload("x")));
    const std::string image = image_of(crowded);
    base::ImageReader in(image);
    ConnectionParts read;
    EXPECT_THROW(read_connection(in, base::kImageFormat, read), base::ImageError);
  }
  {
    // A compression window no browser can agree to.
    auto odd = parts;
    // This is outside the 8 to 15 window-bit range that permessage-deflate allows, so the reader
    // refuses it.
    odd.deflate->client_window_bits = 20;
    const std::string image = image_of(odd);
    base::ImageReader in(image);
    ConnectionParts read;
    EXPECT_THROW(read_connection(in, base::kImageFormat, read), base::ImageError);
  }
}

}  // namespace
}  // namespace qv::transport
