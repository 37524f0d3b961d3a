// The bytes of one compressed message both ways: the relay's deflate stands alone
// and inflates back, and inflating stops at the limit, so a small compressed bomb
// costs no more than a message of the limit's size.
#include "websocket/deflate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qv::websocket {
namespace {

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
  // The 00 00 FF FF that ends every flushed message is left off.
  EXPECT_NE(z.substr(z.size() - 4), std::string("\0\0\xFF\xFF", 4));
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
