// The frames a browser may and may not send, byte for byte, with the event and the
// close code the relay answers with.
#include "websocket/frame_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "websocket/deflate.hpp"
#include "websocket/frame_writer.hpp"
#include "websocket/sender_deflate.hpp"

namespace qv::websocket {
namespace {

using testing::final_block;

using Bytes = std::vector<std::uint8_t>;

// A client frame: header, mask key, masked payload.
Bytes client_frame(std::uint8_t first, std::string_view payload, bool mask = true, int length_bytes = 0) {
  Bytes out{first};
  const std::size_t n = payload.size();
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  // Picks the shortest length form unless length_bytes forces one. Under 126 fits in seven bits,
  // up to 0xFFFF uses 126 plus two bytes, and anything larger uses 127 plus eight; for example,
  // 300 bytes gives 126, 0x01, 0x2C. Forcing 2 or 8 for "abc" builds the non-shortest forms the
  // reader must refuse.
  if (length_bytes == 0) length_bytes = n < 126 ? 1 : n <= 0xFFFF ? 2 : 8;
  if (length_bytes == 1) {
    out.push_back(mask_bit | static_cast<std::uint8_t>(n));
  } else if (length_bytes == 2) {
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(mask_bit | 127);
    // Eight length bytes, most significant first.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> (8 * i)));
  }
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  // An unmasked frame gets no key, and XOR with 0 leaves its payload as given.
  if (mask) out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (mask ? key[i % 4] : 0));
  return out;
}


// Places frames back to back in one buffer, so the reader must find each frame's end by itself.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The close body is the code as two big-endian bytes, then the reason. For example, 4001 becomes
// 0x0F, 0xA1.
std::string close_body(std::uint16_t code, std::string_view reason = {}) {
  std::string s{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return s + std::string(reason);
}

// Every event in order. The payload and close code are those of the last event other than
// need_more.
struct Outcome {
  std::vector<ReadEvent> events;
  std::string last_payload;
  std::uint16_t code = 0;
};

// `inflate_bits`: the client window of an agreed permessage-deflate, 0 for none.
Outcome read_all(Bytes bytes, std::size_t max = 16384, int inflate_bits = 0) {
  // `max` limits a whole message, joined fragments and inflated bytes included.
  FrameReader reader(max);
  if (inflate_bits) reader.accept_compressed(inflate_bits);
  Outcome out;
  std::size_t pos = 0;
  // need_more ends the loop without recording a payload. fail and close end it after recording,
  // and any other event advances past the bytes it used.
  for (;;) {
    std::size_t used = 0;
    auto e = reader.next({bytes.data() + pos, bytes.size() - pos}, used);
    out.events.push_back(e);
    if (e == ReadEvent::need_more) break;
    auto p = reader.payload();
    out.last_payload.assign(reinterpret_cast<const char*>(p.data()), p.size());
    out.code = reader.close_code();
    if (e == ReadEvent::fail || e == ReadEvent::close) break;
    pos += used;
  }
  return out;
}

TEST(FrameReader, FramesAndTheirVerdicts) {
  using E = ReadEvent;
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<E> events;
    std::uint16_t code;
  };
  // `big` is exactly read_all's default limit of 16384, and too_big is one byte over it.
  const std::string big(16384, 'a');
  const std::string too_big(16385, 'a');
  // Each case holds the whole input, the events read_all sees in order and, when nonzero, the
  // close code. In a first byte, 0x80 is FIN, 0x40 RSV1, 0x20 RSV2 and the low four bits the
  // opcode; for example, 0x81 is a final text frame and 0x02 an opening binary fragment.
  const Case cases[] = {
      {"text", client_frame(0x81, "hi"), {E::text, E::need_more}, 0},
      {"binary", client_frame(0x82, "\x01\x02"), {E::binary, E::need_more}, 0},
      {"message of exactly the limit", client_frame(0x82, big), {E::binary, E::need_more}, 0},
      {"message one over the limit", client_frame(0x82, too_big), {E::fail}, kCloseTooBig},
      {"fragments over the limit together",
       join({client_frame(0x02, big), client_frame(0x80, "a")}), {E::fragment, E::fail}, kCloseTooBig},
      {"fragmented text", join({client_frame(0x01, "he"), client_frame(0x00, "l"), client_frame(0x80, "lo")}),
       {E::fragment, E::fragment, E::text, E::need_more}, 0},
      {"empty fragments", join({client_frame(0x02, ""), client_frame(0x00, ""), client_frame(0x80, "")}),
       {E::fragment, E::fragment, E::binary, E::need_more}, 0},
      {"ping between fragments", join({client_frame(0x01, "a"), client_frame(0x89, "p"), client_frame(0x80, "b")}),
       {E::fragment, E::ping, E::text, E::need_more}, 0},
      {"pong", client_frame(0x8A, "x"), {E::pong, E::need_more}, 0},
      {"unmasked", client_frame(0x81, "hi", false), {E::fail}, kCloseProtocolError},
      {"reserved bit", client_frame(0xC1, "hi"), {E::fail}, kCloseProtocolError},
      {"reserved opcode", client_frame(0x83, "hi"), {E::fail}, kCloseProtocolError},
      {"reserved control opcode", client_frame(0x8B, ""), {E::fail}, kCloseProtocolError},
      {"continuation of nothing", client_frame(0x80, "hi"), {E::fail}, kCloseProtocolError},
      {"new message inside a fragmented one", join({client_frame(0x01, "a"), client_frame(0x81, "b")}),
       {E::fragment, E::fail}, kCloseProtocolError},
      {"fragmented ping", client_frame(0x09, ""), {E::fail}, kCloseProtocolError},
      {"long ping", client_frame(0x89, std::string(126, 'p')), {E::fail}, kCloseProtocolError},
      {"length not in its shortest form", client_frame(0x82, "abc", true, 2), {E::fail}, kCloseProtocolError},
      {"64-bit length not in its shortest form", client_frame(0x82, "abc", true, 8), {E::fail},
       kCloseProtocolError},
      // The header alone decides both: the payload never arrives.
      {"64-bit length with its top bit set", Bytes{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, {E::fail},
       kCloseProtocolError},
      {"largest 64-bit length", Bytes{0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},
       {E::fail}, kCloseTooBig},
      {"invalid UTF-8", client_frame(0x81, "\xC0\xAF"), {E::fail}, kCloseBadPayload},
      {"surrogate", client_frame(0x81, "\xED\xA0\x80"), {E::fail}, kCloseBadPayload},
      {"text ending inside a code point", client_frame(0x81, "\xE2\x82"), {E::fail}, kCloseBadPayload},
      {"code point split between fragments", join({client_frame(0x01, "\xE2\x82"), client_frame(0x80, "\xAC")}),
       {E::fragment, E::text, E::need_more}, 0},
      {"invalid UTF-8 in a first fragment", join({client_frame(0x01, "\xFF"), client_frame(0x80, "a")}),
       {E::fail}, kCloseBadPayload},
      {"binary need not be UTF-8", client_frame(0x82, "\xFF"), {E::binary, E::need_more}, 0},
      {"close without code", client_frame(0x88, ""), {E::close}, kCloseNormal},
      {"close with code", client_frame(0x88, close_body(4001, "bye")), {E::close}, 4001},
      {"close with one byte", client_frame(0x88, "\x03"), {E::fail}, kCloseProtocolError},
      {"close with reserved code", client_frame(0x88, close_body(1005)), {E::fail}, kCloseProtocolError},
      {"close with 1014, registered after RFC 6455", client_frame(0x88, close_body(1014)), {E::close}, 1014},
      {"close with 1015, never sent by a peer", client_frame(0x88, close_body(1015)), {E::fail},
       kCloseProtocolError},
      {"close with an unassigned code", client_frame(0x88, close_body(2999)), {E::fail}, kCloseProtocolError},
      {"close with code below 1000", client_frame(0x88, close_body(999)), {E::fail}, kCloseProtocolError},
      {"close with code 5000", client_frame(0x88, close_body(5000)), {E::fail}, kCloseProtocolError},
      {"close with bad reason", client_frame(0x88, close_body(1000, "\xFF")), {E::fail}, kCloseProtocolError},
  };
  for (const auto& c : cases) {
    const auto out = read_all(c.bytes);
    EXPECT_EQ(out.events, c.events) << c.what;
    // Cases with code 0 check only their events.
    if (c.code) {
      EXPECT_EQ(out.code, c.code) << c.what;
    }
  }
}

TEST(FrameReader, CompressedMessagesOnceAgreed) {
  using E = ReadEvent;
  const std::string command = R"({"type":"status"})";
  // One deflated message, used whole and also cut into fragments below.
  const std::string z = deflate_message(command);
  const std::string limit(16384, ' ');
  // 100000 spaces deflate to under a thousand bytes (asserted next) yet inflate far past the 16384
  // limit. The cases using it expect kCloseTooBig although every frame is small.
  const std::string bomb = deflate_message(std::string(100000, ' '));
  ASSERT_LT(bomb.size(), 1000u);
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<E> events;
    std::string payload;  // of the last event
    std::uint16_t code;
  };
  const std::string rfc_hello("\xf3\x48\xcd\xc9\xc9\x07\x00\x00", 8);  // ends in a final block
  // Here 0xC1 is FIN, RSV1 and text: RSV1 on a first frame marks the message as compressed.
  // Payloads are compared only when no close code is expected.
  const Case cases[] = {
      {"text", client_frame(0xC1, z), {E::text, E::need_more}, command, 0},
      {"the RFC's Hello, ending in a final block", client_frame(0xC1, rfc_hello), {E::text, E::need_more}, "Hello",
       0},
      {"a command ending in a final block, in fragments",
       join({client_frame(0x41, final_block(command)), client_frame(0x80, std::string(1, '\0'))}),
       {E::fragment, E::text, E::need_more}, command, 0},
      {"data after a final block", client_frame(0xC1, final_block(command) + "\x02"), {E::fail}, "",
       kCloseBadPayload},
      {"binary", client_frame(0xC2, deflate_message("\x01\xFF\xFF packet")), {E::binary, E::need_more},
       "\x01\xFF\xFF packet", 0},
      {"uncompressed text still reads as it is", client_frame(0x81, command), {E::text, E::need_more}, command, 0},
      {"two in a row, each standing alone", join({client_frame(0xC1, z), client_frame(0xC1, deflate_message("b"))}),
       {E::text, E::text, E::need_more}, "b", 0},
      {"fragmented: the reserved bit on the first frame only",
       join({client_frame(0x41, z.substr(0, 5)), client_frame(0x89, "p"), client_frame(0x80, z.substr(5))}),
       {E::fragment, E::ping, E::text, E::need_more}, command, 0},
      {"inflating to exactly the limit", client_frame(0xC1, deflate_message(limit)), {E::text, E::need_more}, limit,
       0},
      {"a bomb", client_frame(0xC1, bomb), {E::fail}, "", kCloseTooBig},
      {"a bomb in fragments", join({client_frame(0x42, bomb.substr(0, 10)), client_frame(0x80, bomb.substr(10))}),
       {E::fragment, E::fail}, "", kCloseTooBig},
      {"inflates to invalid UTF-8", client_frame(0xC1, deflate_message("\xC0\xAF")), {E::fail}, "", kCloseBadPayload},
      {"not deflate", client_frame(0xC1, "\xff\xff\xff\xff"), {E::fail}, "", kCloseBadPayload},
      {"reserved bit on a continuation", join({client_frame(0x41, z.substr(0, 3)), client_frame(0xC0, z.substr(3))}),
       {E::fragment, E::fail}, "", kCloseProtocolError},
      {"reserved bit on a ping", client_frame(0xC9, ""), {E::fail}, "", kCloseProtocolError},
      {"second reserved bit", client_frame(0xA1, z), {E::fail}, "", kCloseProtocolError},
  };
  for (const auto& c : cases) {
    // Every case runs with a limit of 16384 and an agreed client window of 15 bits.
    const auto out = read_all(c.bytes, 16384, 15);
    EXPECT_EQ(out.events, c.events) << c.what;
    if (c.code) {
      EXPECT_EQ(out.code, c.code) << c.what;
    } else {
      EXPECT_EQ(out.last_payload, c.payload) << c.what;
    }
  }
  // Not agreed: the reserved bit is a protocol error, as for any browser.
  EXPECT_EQ(read_all(client_frame(0xC1, z)).code, kCloseProtocolError);
}

// The masked bytes on the wire must come back unmasked, and three fragments must join in order
// into one payload.
TEST(FrameReader, PayloadIsUnmaskedAndFragmentsAreJoined) {
  EXPECT_EQ(read_all(client_frame(0x81, "hello, relay")).last_payload, "hello, relay");
  Bytes three = join({client_frame(0x02, "ab"), client_frame(0x00, "cd"), client_frame(0x80, "ef")});
  EXPECT_EQ(read_all(three).last_payload, "abcdef");
}

TEST(FrameReader, PartialFramesWaitForTheirBytes) {
  // A 300-byte payload takes the 16-bit length form: 2 header bytes, 2 length bytes and 4 mask
  // bytes, 308 in all. Each prefix from 0 to 307 bytes must wait for more.
  const Bytes frame = client_frame(0x82, std::string(300, 'z'));
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    // A fresh reader is used for each cut, so no earlier prefix's bytes are held over.
    FrameReader reader(16384);
    Bytes part(frame.begin(), frame.begin() + static_cast<long>(cut));
    std::size_t used = 0;
    EXPECT_EQ(reader.next(part, used), ReadEvent::need_more) << cut;
  }
}

TEST(FrameReader, BadHeaderFailsBeforeItsPayloadArrives) {
  // 20000 bytes also use the 16-bit length, so 8 bytes hold the header and mask. The length alone
  // exceeds 16384, so the reader must fail without waiting for the payload.
  Bytes frame = client_frame(0x82, std::string(20000, 'z'));
  frame.resize(8);  // header and mask only
  std::size_t used = 0;
  FrameReader reader(16384);
  EXPECT_EQ(reader.next(frame, used), ReadEvent::fail);
  EXPECT_EQ(reader.close_code(), kCloseTooBig);
}

// fragments() counts the frames of the message still open. It reads 1 and 2 after the first two
// frames and returns to 0 once the final frame completes the message.
TEST(FrameReader, CountsFragmentsOfTheMessageInProgress) {
  FrameReader reader(16384);
  Bytes bytes = join({client_frame(0x02, "a"), client_frame(0x00, "b"), client_frame(0x80, "c")});
  std::size_t pos = 0, used = 0;
  std::vector<std::size_t> seen;
  for (int i = 0; i < 3; ++i) {
    // `used` advances `pos` to the next frame; the events themselves are not checked here.
    reader.next({bytes.data() + pos, bytes.size() - pos}, used);
    seen.push_back(reader.fragments());
    pos += used;
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 0}));
}

TEST(FrameWriter, HeaderSizesFollowThePayloadLength) {
  struct Case {
    std::size_t size;
    std::size_t header;
  };
  // These sizes are the boundaries of the three length forms: up to 125 gives a 2-byte header, 126
  // to 65535 a 4-byte one, and from 65536 a 10-byte one.
  const Case cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
  for (const auto& c : cases) {
    std::string out;
    append_frame(out, Opcode::binary, std::string(c.size, 'x'));
    ASSERT_EQ(out.size(), c.size + c.header) << c.size;
    // 0x82 is FIN plus the binary opcode.
    EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0x82) << c.size;
    // Decodes the length back the way a reader would, ignoring the mask bit.
    std::uint64_t length = static_cast<std::uint8_t>(out[1]) & 0x7F;
    if (length == 126) length = (std::uint64_t(std::uint8_t(out[2])) << 8) | std::uint8_t(out[3]);
    if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | std::uint8_t(out[2 + i]);
    }
    EXPECT_EQ(length, c.size);
  }
}

TEST(FrameWriter, CloseCarriesItsCodeOrNothing) {
  std::string empty, coded;
  // Code 0 writes a close with an empty body. 1002 is written as 0x03, 0xEA, since 3 × 256 + 234 =
  // 1002.
  append_close(empty, 0);
  append_close(coded, 1002);
  EXPECT_EQ(empty, std::string("\x88\x00", 2));
  EXPECT_EQ(coded, std::string("\x88\x02\x03\xEA", 4));
}

}  // namespace
}  // namespace qv::websocket
