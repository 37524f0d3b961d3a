// The relay's one UTF-8 check: whole strings, strings in pieces and one scalar at
// a time must agree on every sequence.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {
namespace {

// One test input: a label, the raw bytes, and whether they should validate.
struct Case {
  const char* what;
  std::string_view bytes;
  bool valid;
};

// The cases cover the lowest and highest scalar of each encoded length, the edges around the
// surrogates and U+10FFFF, overlong forms, and truncations. A separate literal such as "\xC3" "a"
// is needed because a hex escape would otherwise swallow the following hex digit.
const Case kCases[] = {
    {"empty", "", true},
    {"ASCII", "status", true},
    {"ASCII over the eight-byte step", "0123456789abcdefg", true},
    {"two bytes, lowest", "\xC2\x80", true},
    {"two bytes, highest", "\xDF\xBF", true},
    {"three bytes, lowest", "\xE0\xA0\x80", true},
    {"three bytes, below the surrogates", "\xED\x9F\xBF", true},
    {"three bytes, above the surrogates", "\xEE\x80\x80", true},
    {"three bytes, highest", "\xEF\xBF\xBF", true},
    {"four bytes, lowest", "\xF0\x90\x80\x80", true},
    {"four bytes, U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"mixed text", "na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x8E\xAE!", true},
    {"overlong NUL", "\xC0\x80", false},
    {"overlong two-byte form", "\xC1\xBF", false},
    {"overlong three-byte form", "\xE0\x9F\xBF", false},
    {"overlong four-byte form", "\xF0\x8F\xBF\xBF", false},
    {"first surrogate", "\xED\xA0\x80", false},
    {"last surrogate", "\xED\xBF\xBF", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"lead byte F5", "\xF5\x80\x80\x80", false},
    {"byte FF", "\xFF", false},
    {"stray continuation", "a\x80z", false},
    {"truncated two-byte form", "ab\xC3", false},
    {"truncated three-byte form", "\xE2\x82", false},
    {"truncated four-byte form", "\xF0\x9F\x8E", false},
    {"lead byte followed by ASCII", "\xC3" "a", false},
    {"continuation missing in the middle", "\xF0\x9F" "a\x8E", false},
};

// Reinterprets the same bytes without copying; the length is unchanged.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Utf8, WholeStringsInPiecesAndByScalarAgree) {
  for (const auto& c : kCases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.what;

    // Every split into two pieces, as two frames of one message.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      // A fresh stream for each cut, so no state carries over. Cut 0 and cut size feed an empty
      // piece.
      Utf8Stream stream;
      const bool ok = stream.write(as_bytes(c.bytes.substr(0, cut))) &&
                      stream.write(as_bytes(c.bytes.substr(cut))) && stream.finish();
      EXPECT_EQ(ok, c.valid) << c.what << ", cut at " << cut;
    }

    // Scalar by scalar, the lengths add up to the whole only for valid text.
    std::size_t at = 0;
    while (at < c.bytes.size()) {
      // A length of 0 means no valid scalar starts at `at`. For "a\x80z", 'a' advances `at` to 1,
      // then \x80 gives 0, so `at` stays 1, not 3.
      const Utf8Scalar s = decode_utf8(c.bytes, at);
      if (s.length == 0) break;
      at += s.length;
    }
    // Empty text never enters the loop, so `at` stays 0, equal to the size.
    EXPECT_EQ(at == c.bytes.size(), c.valid) << c.what;
  }
}

TEST(Utf8, DecodesScalarValues) {
  struct Scalar {
    std::string_view bytes;
    char32_t value;
    std::size_t length;
  };
  // One scalar of each encoded length, plus the highest code point.
  const Scalar kScalars[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x80\xA8", U'\u2028', 3},
      {"\xF0\x9F\x8E\xAE", U'\U0001F3AE', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
  };
  for (const auto& s : kScalars) {
    const Utf8Scalar got = decode_utf8(s.bytes, 0);
    EXPECT_EQ(got.value, s.value) << s.bytes;
    EXPECT_EQ(got.length, s.length) << s.bytes;
  }
  // Decoding starts where it is told and never reads past the end.
  EXPECT_EQ(decode_utf8("a\xC3\xA9", 1).value, U'\u00E9');
  // The view holds only the lead byte of a two-byte form, so decoding must fail rather than read
  // the second byte.
  EXPECT_EQ(decode_utf8(std::string_view("\xC3\xA9", 1), 0).length, 0u);
}

TEST(Utf8, StreamStartsAfreshAfterFinish) {
  Utf8Stream stream;
  // An incomplete sequence is accepted by write(); only finish() reports it.
  EXPECT_TRUE(stream.write(as_bytes("\xE2\x82")));
  EXPECT_FALSE(stream.finish()) << "the text ended inside a code point";
  // After a failed finish(), the stream accepts new text as if fresh.
  EXPECT_TRUE(stream.write(as_bytes("ok")));
  EXPECT_TRUE(stream.finish());
}

}  // namespace
}  // namespace qv
