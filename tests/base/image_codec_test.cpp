// The byte codec under the relay's image: what it writes reads back the same,
// shared buffers and connections stay shared, and malformed bytes are refused
// with ImageError before anything is allocated from them.
#include "base/image_codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace qv::base {
namespace {

// Values carry no tags, so the reader must ask for them in the order they were written; at_end is
// true only once every byte has been taken.
TEST(ImageCodec, ValuesReadBackAsWritten) {
  // The added nanoseconds show that an instant keeps precision below the second, not just whole
  // units.
  const Instant t = Instant(std::chrono::hours(1000)) + std::chrono::nanoseconds(7);
  ImageWriter w;
  w.u8(0xfe);
  w.boolean(true);
  w.u16(0xbeef);
  w.u32(0xdeadbeef);
  w.u64(0x0123456789abcdefull);
  w.i64(-5);
  w.bytes(std::string("a\0b", 3));
  w.instant(t);
  // Both ends of the Instant range must survive, so no offset or scaling may overflow at the
  // extremes.
  w.instant(Instant::max());
  w.instant(Instant::min());
  w.duration(-std::chrono::milliseconds(3));
  w.optional_instant(std::nullopt);
  w.optional_instant(t);
  // An absent value and an empty one are written differently: the empty string reads back present,
  // not as nullopt.
  w.optional_bytes(std::nullopt);
  w.optional_bytes("");
  ImageReader r(w.data());
  EXPECT_EQ(r.u8(), 0xfe);
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.u16(), 0xbeef);
  EXPECT_EQ(r.u32(), 0xdeadbeefu);
  EXPECT_EQ(r.u64(), 0x0123456789abcdefull);
  EXPECT_EQ(r.i64(), -5);
  EXPECT_EQ(r.bytes(), std::string("a\0b", 3));
  EXPECT_EQ(r.instant(), t);
  EXPECT_EQ(r.instant(), Instant::max());
  EXPECT_EQ(r.instant(), Instant::min());
  EXPECT_EQ(r.duration(), -std::chrono::milliseconds(3));
  EXPECT_EQ(r.optional_instant(), std::nullopt);
  EXPECT_EQ(r.optional_instant(), t);
  EXPECT_EQ(r.optional_bytes(), std::nullopt);
  EXPECT_EQ(r.optional_bytes(), std::optional<std::string>(""));
  EXPECT_TRUE(r.at_end());
  EXPECT_NO_THROW(r.expect_end());
}

// Payloads are matched by buffer, not by content: the second write of `shared`, even inside a
// Message, reads back as the same pointer, while `other` with equal bytes becomes a buffer of its
// own.
TEST(ImageCodec, APayloadWrittenTwiceIsReadBackAsOneBuffer) {
  const Payload shared = make_payload("frame");
  const Payload other = make_payload("frame");  // equal bytes, another buffer
  ImageWriter w;
  w.payload(shared);
  w.message(Message::binary(shared));
  // A null payload is written without taking a number, so `other` is still only the second buffer
  // met.
  w.payload(nullptr);
  w.message(Message::close());
  w.payload(other);
  ImageReader r(w.data());
  const Payload first = r.payload();
  const Message again = r.message();
  EXPECT_EQ(r.payload(), nullptr);
  const Message close = r.message();
  const Payload third = r.payload();
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(*first, "frame");
  EXPECT_EQ(again.kind, MessageKind::binary);
  // Pointer equality: the message's data is the very buffer read first, not a copy.
  EXPECT_EQ(again.data, first);
  EXPECT_EQ(close.kind, MessageKind::close);
  EXPECT_EQ(close.data, nullptr);
  EXPECT_EQ(*third, "frame");
  EXPECT_NE(third, first);
}

// Handles are numbered from 1 in the order first written, a null takes no number, and a repeat
// writes the number already given.
TEST(ImageCodec, HandlesAreNumberedAsFirstMetAndKeepTheirAddressAndEnd) {
  const ConnHandle open = make_connection({"2001:db8:1:2::", true, "2001:db8:1::"});
  const ConnHandle closed = make_connection({"192.0.2.7", true});
  closed->close();
  ImageWriter w;
  w.handle(open);
  w.handle(nullptr);
  w.handle(closed);
  w.handle(open);
  EXPECT_EQ(w.handle_number(open), 1u);
  EXPECT_EQ(w.handle_number(closed), 2u);
  // A connection that was never written has no number.
  EXPECT_EQ(w.handle_number(make_connection()), std::nullopt);

  // The reader rebuilds one connection per number, with the client address and the open or closed
  // state the writer saw.
  ImageReader r(w.data());
  const ConnHandle a = r.handle();
  EXPECT_EQ(r.handle(), nullptr);
  const ConnHandle b = r.handle();
  EXPECT_EQ(r.handle(), a);
  // handles() lists each rebuilt connection once, in number order.
  ASSERT_EQ(r.handles().size(), 2u);
  EXPECT_EQ(r.handles()[0], a);
  EXPECT_EQ(r.handles()[1], b);
  EXPECT_EQ(a->client(), open->client());
  EXPECT_EQ(b->client(), closed->client());
  EXPECT_TRUE(connection_open(a));
  EXPECT_FALSE(connection_open(b));
  EXPECT_NE(a, open) << "a new queue, not the old process's";
}

// Numbers are keyed by address: a buffer freed between two writes must not hand
// its number to a new one that happens to get its memory.
TEST(ImageCodec, TheWriterHoldsWhatItNumbered) {
  ImageWriter w;
  std::weak_ptr<const PayloadText> payload;
  std::weak_ptr<OutboundQueue> queue;
  {
    const Payload p = make_payload("gone soon");
    const ConnHandle h = make_connection();
    payload = p;
    queue = h;
    w.payload(p);
    w.handle(h);
  }
  // The payload and handle went out of scope, yet the writer's own references keep both alive, so
  // their addresses cannot be reused while their numbers stand.
  EXPECT_FALSE(payload.expired());
  EXPECT_FALSE(queue.expired());
}

// Only the exact format of this build is accepted; both an older and a newer number throw.
TEST(ImageCodec, OnlyFormatsThisBuildKnowsAreRead) {
  EXPECT_NO_THROW(check_image_format(kImageFormat));
  EXPECT_THROW(check_image_format(0), ImageError);
  EXPECT_THROW(check_image_format(kImageFormat + 1), ImageError);
}

// Builds a length or count prefix the way the writer encodes a u32, so the cases do not depend on
// its byte order.
std::string u32_bytes(std::uint32_t v) {
  ImageWriter w;
  w.u32(v);
  return w.take();
}

TEST(ImageCodec, MalformedBytesAreRefused) {
  // A valid image of one payload, numbered 1, used as the prefix of cases about the payload that
  // follows.
  const std::string one_payload = [] {
    ImageWriter w;
    w.payload(make_payload("x"));
    return w.take();
  }();
  // A valid image of one handle; the cases treat its first four bytes as the number and its last
  // byte as the open flag.
  const std::string one_handle = [] {
    ImageWriter w;
    w.handle(make_connection());
    return w.take();
  }();
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(ImageReader&)> read;
  };
  // Limits are given by the caller: bytes(3) refuses four bytes, and count(100, 4) refuses three
  // items of four bytes each because they need 12 bytes where only 8 remain. A payload or handle
  // number must be one already seen or the next new one, so a first 2 or a 3 after 1 is refused.
  const Case cases[] = {
      {"empty number", "", [](ImageReader& r) { r.u32(); }},
      {"number cut short", std::string(7, '\0'), [](ImageReader& r) { r.u64(); }},
      {"string longer than the image", u32_bytes(5) + "abcd", [](ImageReader& r) { r.bytes(); }},
      {"string length near 4 GiB", u32_bytes(0xffffffff), [](ImageReader& r) { r.bytes(); }},
      {"string over its kind's limit", u32_bytes(4) + "abcd", [](ImageReader& r) { r.bytes(3); }},
      {"optional string over its limit", "\x01" + u32_bytes(4) + "abcd", [](ImageReader& r) { r.optional_bytes(3); }},
      {"count over its limit", u32_bytes(9) + std::string(64, '\0'), [](ImageReader& r) { r.count(8, 1); }},
      {"count past the end", u32_bytes(3) + std::string(8, '\0'), [](ImageReader& r) { r.count(100, 4); }},
      {"count of gigabytes", u32_bytes(0xffffffff), [](ImageReader& r) { r.count(SIZE_MAX, 1); }},
      {"flag of 2", "\x02", [](ImageReader& r) { r.boolean(); }},
      {"flag of 255", "\xff", [](ImageReader& r) { r.boolean(); }},
      {"optional instant with a flag of 2", "\x02" + std::string(8, '\0'),
       [](ImageReader& r) { r.optional_instant(); }},
      {"enumeration past its last", "\x03", [](ImageReader& r) { r.choice(2); }},
      {"message of an unknown kind", "\x05" + u32_bytes(0), [](ImageReader& r) { r.message(); }},
      {"payload number skipping ahead", u32_bytes(2) + u32_bytes(1) + "x", [](ImageReader& r) { r.payload(); }},
      {"second payload skipping ahead", one_payload + u32_bytes(3) + u32_bytes(1) + "y",
       [](ImageReader& r) {
         r.payload();
         r.payload();
       }},
      {"payload cut short", u32_bytes(1) + u32_bytes(4) + "ab", [](ImageReader& r) { r.payload(); }},
      {"handle number skipping ahead", u32_bytes(2) + one_handle.substr(4), [](ImageReader& r) { r.handle(); }},
      {"second handle skipping ahead", one_handle + u32_bytes(3),
       [](ImageReader& r) {
         r.handle();
         r.handle();
       }},
      {"handle whose end is a flag of 2", one_handle.substr(0, one_handle.size() - 1) + "\x02",
       [](ImageReader& r) { r.handle(); }},
      {"handle cut short", one_handle.substr(0, one_handle.size() - 1), [](ImageReader& r) { r.handle(); }},
      {"bytes after the end", "\x01", [](ImageReader& r) { r.expect_end(); }},
  };
  // Each case gets a fresh reader over its own bytes, and every one must end in ImageError rather
  // than another exception or a crash.
  for (const Case& c : cases) {
    ImageReader r(c.bytes);
    EXPECT_THROW(c.read(r), ImageError) << c.name;
  }
}

}  // namespace
}  // namespace qv::base
