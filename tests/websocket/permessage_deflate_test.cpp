// Which permessage-deflate offers the relay accepts and how it answers, and the
// compressed message bytes both ways, including what a compressed bomb meets.
#include "websocket/permessage_deflate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "websocket/deflate.hpp"
#include "websocket/frame_reader.hpp"

namespace qv::websocket {
namespace {

TEST(NegotiateDeflate, Offers) {
  struct Case {
    const char* header;
    std::optional<std::string> answer;  // nothing: compression is not agreed
  };
  const std::string plain = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
  const Case cases[] = {
      // What Chromium and Firefox send.
      {"permessage-deflate; client_max_window_bits", plain + "; client_max_window_bits=10"},
      {"permessage-deflate", plain},
      {"PerMessage-Deflate ;client_max_window_bits = 12", plain + "; client_max_window_bits=10"},
      {"permessage-deflate; client_max_window_bits=9", plain + "; client_max_window_bits=9"},
      {"permessage-deflate; client_max_window_bits=\"15\"", plain + "; client_max_window_bits=10"},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", plain},
      {"permessage-deflate; server_max_window_bits=15", plain},
      // A narrower window for the relay's own messages is declined, as are malformed offers.
      {"permessage-deflate; server_max_window_bits=10", std::nullopt},
      {"permessage-deflate; server_max_window_bits=10, permessage-deflate", plain},
      {"permessage-deflate; client_max_window_bits=7", std::nullopt},
      {"permessage-deflate; client_max_window_bits=16", std::nullopt},
      {"permessage-deflate; client_max_window_bits=010", std::nullopt},
      {"permessage-deflate; client_max_window_bits=x", std::nullopt},
      {"permessage-deflate; server_no_context_takeover=1", std::nullopt},
      {"permessage-deflate; client_no_context_takeover; client_no_context_takeover", std::nullopt},
      {"permessage-deflate; something_new", std::nullopt},
      {"x-webkit-deflate-frame", std::nullopt},
      {"x-webkit-deflate-frame, permessage-deflate", plain},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto agreed = negotiate_deflate(c.header);
    ASSERT_EQ(agreed.has_value(), c.answer.has_value()) << c.header;
    if (agreed) EXPECT_EQ(deflate_response(*agreed), *c.answer) << c.header;
  }
  EXPECT_EQ(negotiate_deflate("permessage-deflate; client_max_window_bits=9")->client_window_bits, 9);
  EXPECT_EQ(negotiate_deflate("permessage-deflate")->client_window_bits, 15);
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DeflateMessage, RoundTripsAndStandsAlone) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += R"({"game":"td","id":"single-)" + std::to_string(i) + R"(","map":"scg01ea"},)";
  const std::string z = deflate_message(text);
  EXPECT_LT(z.size(), text.size() / 5);
  // Stands alone: the same bytes twice, each inflating on a fresh inflater.
  EXPECT_EQ(deflate_message(text), z);
  std::string out;
  ASSERT_EQ(inflate_message(bytes_of(z), 15, text.size(), out), InflateResult::ok);
  EXPECT_EQ(out, text);
}

TEST(InflateMessage, LimitsAndBrokenInput) {
  const std::string zeros(1'000'000, '\0');
  const std::string bomb = deflate_message(zeros);
  ASSERT_LT(bomb.size(), 2000u);
  std::string out;
  EXPECT_EQ(inflate_message(bytes_of(bomb), 15, 16384, out), InflateResult::too_big);
  EXPECT_TRUE(out.empty());
  const std::string exact = deflate_message(std::string(16384, 'a'));
  EXPECT_EQ(inflate_message(bytes_of(exact), 15, 16384, out), InflateResult::ok);
  EXPECT_EQ(inflate_message(bytes_of(exact), 15, 16383, out), InflateResult::too_big);
  const std::string junk = "\xff\xff\xff\xff garbage";
  EXPECT_EQ(inflate_message(bytes_of(junk), 15, 16384, out), InflateResult::corrupt);
  std::string empty;
  EXPECT_EQ(inflate_message(bytes_of(deflate_message("")), 15, 16384, out), InflateResult::ok);
  EXPECT_TRUE(out.empty());
}

// A masked client frame with the given first byte.
std::vector<std::uint8_t> client_frame(std::uint8_t first, const std::string& payload) {
  std::vector<std::uint8_t> out{first};
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(0x80 | static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  const std::uint8_t key[4] = {1, 2, 3, 4};
  out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
  return out;
}

struct Read {
  ReadEvent event;
  std::string payload;
  std::uint16_t code;
};

Read read_one(FrameReader& reader, std::vector<std::uint8_t> frame) {
  std::size_t used = 0;
  const auto event = reader.next(frame, used);
  const auto p = reader.payload();
  return {event, std::string(reinterpret_cast<const char*>(p.data()), p.size()), reader.close_code()};
}

TEST(FrameReaderCompressed, ReadsInflatesAndRefuses) {
  const std::string command = R"({"type":"status"})";
  const std::string z = deflate_message(command);
  {
    FrameReader reader(16384);  // compression not agreed: RSV1 is a protocol error
    EXPECT_EQ(read_one(reader, client_frame(0xC1, z)).code, kCloseProtocolError);
  }
  {
    FrameReader reader(16384);
    reader.accept_compressed(10);
    auto r = read_one(reader, client_frame(0xC1, z));
    EXPECT_EQ(r.event, ReadEvent::text);
    EXPECT_EQ(r.payload, command);
    // Uncompressed messages still read as they are.
    r = read_one(reader, client_frame(0x81, command));
    EXPECT_EQ(r.payload, command);
    // Fragmented: RSV1 on the first frame only.
    r = read_one(reader, client_frame(0x41, z.substr(0, 5)));
    EXPECT_EQ(r.event, ReadEvent::fragment);
    r = read_one(reader, client_frame(0x80, z.substr(5)));
    EXPECT_EQ(r.event, ReadEvent::text);
    EXPECT_EQ(r.payload, command);
  }
  const struct {
    const char* what;
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint16_t code;
  } refusals[] = {
      {"bomb", {client_frame(0xC1, deflate_message(std::string(100000, ' ')))}, kCloseTooBig},
      {"inflates to invalid UTF-8", {client_frame(0xC1, deflate_message("\xC0\xAF"))}, kCloseBadPayload},
      {"not deflate", {client_frame(0xC1, "\xff\xff\xff\xff")}, kCloseBadPayload},
      {"RSV1 on a continuation", {client_frame(0x41, z.substr(0, 3)), client_frame(0xC0, z.substr(3))},
       kCloseProtocolError},
      {"RSV1 on a ping", {client_frame(0xC9, "")}, kCloseProtocolError},
      {"RSV2", {client_frame(0xA1, z)}, kCloseProtocolError},
  };
  for (const auto& c : refusals) {
    FrameReader reader(16384);
    reader.accept_compressed(15);
    Read r{};
    for (const auto& f : c.frames) r = read_one(reader, f);
    EXPECT_EQ(r.event, ReadEvent::fail) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
  }
}

}  // namespace
}  // namespace qv::websocket
