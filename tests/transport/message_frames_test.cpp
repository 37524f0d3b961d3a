// What a browser reads for each queued message: the frame's first byte (FIN, RSV1
// for a compressed text, the opcode) and a payload that gives back the message.
// Compressing a binary packet, or a text the browser never agreed to inflate,
// would break the game or the page.
#include "transport/message_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "websocket/deflate.hpp"

namespace qv::transport {
namespace {

struct Frame {
  std::uint8_t first = 0;
  std::string payload;
};

// One unmasked server frame at the start of `bytes`, or nothing when none is there.
std::optional<Frame> read_frame(const std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t length = b[1] & 0x7f;
  std::size_t at = 2;
  if (length == 126) {
    length = (std::size_t(b[2]) << 8) | b[3];
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
    at = 10;
  }
  EXPECT_EQ(b[1] & 0x80, 0) << "server frames are never masked";
  EXPECT_EQ(bytes.size(), at + length) << "one message, one frame";
  return Frame{b[0], bytes.substr(at, length)};
}

std::string incompressible(std::size_t n) {
  std::mt19937 bits(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(bits());
  return s;
}

struct Case {
  const char* what;
  MessageKind kind;
  std::string bytes;
  bool deflate_agreed;
  std::uint8_t first;  // 0: nothing may be written
};

TEST(MessageFrames, EachMessageBecomesTheFrameABrowserExpects) {
  const std::string long_text(1000, 'a');
  const Case cases[] = {
      {"short text, agreed: too short to gain", MessageKind::text, "{\"type\":\"hi\"}", true, 0x81},
      {"long text, agreed: compressed", MessageKind::text, long_text, true, 0xC1},
      {"long text, not agreed", MessageKind::text, long_text, false, 0x81},
      {"text that deflate would lengthen", MessageKind::text, incompressible(300), true, 0x81},
      {"binary packet, agreed: never compressed", MessageKind::binary, std::string(1000, '\x01'), true, 0x82},
      {"ping of 125 bytes", MessageKind::ping, std::string(125, 'p'), false, 0x89},
      {"pong answering an empty ping", MessageKind::pong, "", true, 0x8A},
      {"ping over 125 bytes cannot be sent", MessageKind::ping, std::string(126, 'p'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    append_message(out, Message{c.kind, make_payload(c.bytes)}, c.deflate_agreed);
    if (c.first == 0) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    const auto frame = read_frame(out);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, c.first);
    if (frame->first & 0x40) {
      std::string inflated;
      ASSERT_EQ(websocket::inflate_message({reinterpret_cast<const std::uint8_t*>(frame->payload.data()),
                                            frame->payload.size()},
                                           15, 1 << 20, inflated),
                websocket::InflateResult::ok);
      EXPECT_EQ(inflated, c.bytes);
      EXPECT_LT(frame->payload.size(), c.bytes.size());
    } else {
      EXPECT_EQ(frame->payload, c.bytes);
    }
  }
}

TEST(MessageFrames, AnEmptyControlMessageNeedsNoPayload) {
  std::string out;
  append_message(out, Message{MessageKind::pong, nullptr}, false);
  EXPECT_EQ(out, std::string("\x8A\x00", 2));
}

TEST(MessageFrames, MessagesLaidEndToEndKeepTheirOrder) {
  std::string out;
  append_message(out, Message::text(make_payload("one")), false);
  append_message(out, Message::binary(make_payload("\x01\x02\x03")), false);
  EXPECT_EQ(out, std::string("\x81\x03one\x82\x03\x01\x02\x03", 10));
}

}  // namespace
}  // namespace qv::transport
