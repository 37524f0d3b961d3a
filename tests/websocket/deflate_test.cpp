// The bytes of one compressed message both ways: the relay's deflate stands alone
// and inflates back, and inflating stops at the limit, so a small compressed bomb
// costs no more than a message of the limit's size.
#include "websocket/deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "websocket/sender_deflate.hpp"

namespace qv::websocket {
namespace {

using testing::final_block;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The message compressed as the relay once did: a fresh stream, 32 KiB window,
// memory level 8, the flush tail left off.
std::string full_window(const std::string& text) {
  std::string out = testing::zlib_deflate(text, Z_SYNC_FLUSH);
  out.resize(out.size() - 4);
  return out;
}


// Text with some repetition, as events have, but no two sizes alike.
std::string event_like(std::size_t size, unsigned seed) {
  std::mt19937 bits(seed);
  const char* words[] = {"\"type\":", "\"room\"", "\"status\"", "\"players\":[", "{\"id\":", "],", "\"td\""};
  std::string s;
  while (s.size() < size) {
    s += words[bits() % 7];
    s += std::to_string(bits() % 1000);
  }
  s.resize(size);
  return s;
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
  // The 00 00 FF FF that ends every flushed message is left off.
  EXPECT_NE(z.substr(z.size() - 4), std::string("\0\0\xFF\xFF", 4));
}

// The compressor is kept between messages and its window follows the message's
// size; every message must still inflate on its own with the 32 KiB window a
// browser uses, and come out the same whatever was compressed before it.
TEST(DeflateMessage, EverySizeStandsAloneAfterAnyOther) {
  const std::size_t sizes[] = {256, 338, 761, 762, 1500, 4000, 9000, 16384, 40000, 100000, 300};
  std::vector<std::string> first;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string text = event_like(sizes[i], static_cast<unsigned>(i));
      const std::string z = deflate_message(text);
      SCOPED_TRACE(sizes[i]);
      // The smaller window costs next to nothing: it still spans the message.
      const std::size_t full = full_window(text).size();
      EXPECT_LE(z.size(), full + full / 50 + 2) << full;
      std::string out;
      ASSERT_EQ(inflate_message(bytes_of(z), 15, text.size(), out), InflateResult::ok);
      EXPECT_EQ(out, text);
      if (round == 0) {
        first.push_back(z);
      } else {
        EXPECT_EQ(z, first[i]);
      }
    }
  }
  // The same text twice in a row: the second may not refer back to the first.
  const std::string text = event_like(2000, 99);
  ASSERT_EQ(deflate_message(text), deflate_message(text));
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
  EXPECT_EQ(out.size(), 16384u);
  EXPECT_EQ(inflate_message(bytes_of(exact), 15, 16383, out), InflateResult::too_big);
  const std::string junk = "\xff\xff\xff\xff garbage";
  EXPECT_EQ(inflate_message(bytes_of(junk), 15, 16384, out), InflateResult::corrupt);
  EXPECT_EQ(inflate_message(bytes_of(deflate_message("")), 15, 16384, out), InflateResult::ok);
  EXPECT_TRUE(out.empty());
}

// RFC 7692 lets a sender end a message with a final block; the empty stored block
// of the flush that follows keeps at most its header byte, and the receiver puts
// back the rest.
TEST(InflateMessage, MessagesEndingInAFinalBlock) {
  const std::string command = R"({"type":"status"})";
  const std::string ended = final_block(command);
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;  // empty: corrupt
  };
  const Case cases[] = {
      {"the RFC's example", std::string("\xf3\x48\xcd\xc9\xc9\x07\x00\x00", 8), "Hello"},
      {"the RFC's example without the header byte", std::string("\xf3\x48\xcd\xc9\xc9\x07\x00", 7), "Hello"},
      {"a command, then the header byte", ended + std::string(1, '\0'), command},
      {"a command, final block alone", ended, command},
      {"header byte with padding bits set", ended + "\xf8", command},
      {"a final stored block after the final block", ended + "\x01", ""},
      {"a compressed block after the final block", ended + "\x02", ""},
      {"the whole flush left in", ended + std::string("\x00\x00\x00\xff\xff", 5), ""},
      {"a byte after the header byte", ended + std::string("\x00\x00", 2), ""},
      {"junk after the final block", ended + "junk", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    const InflateResult result = inflate_message(bytes_of(c.bytes), 15, 1000, out);
    EXPECT_EQ(result, c.text.empty() ? InflateResult::corrupt : InflateResult::ok) << c.what;
    EXPECT_EQ(out, c.text) << c.what;
  }
}

TEST(InflateMessage, AFinalBlockEndsTheMessage) {
  // Some senders end a message with a final block instead of a flush; only the
  // tail may follow it.
  const std::string text = "a message closed by a final block";
  std::string z = deflate_message(text);
  std::string out;
  // A final empty fixed block: bits 1 (final), 01 (fixed), then end of block.
  const std::string final_block("\x03\x00", 2);
  ASSERT_EQ(inflate_message(bytes_of(z + std::string("\0\0\xFF\xFF", 4) + final_block), 15, 1000, out),
            InflateResult::ok);
  EXPECT_EQ(out, text);
  EXPECT_EQ(inflate_message(bytes_of(z + std::string("\0\0\xFF\xFF", 4) + final_block + "junk"), 15, 1000, out),
            InflateResult::corrupt);
}

}  // namespace
}  // namespace qv::websocket
