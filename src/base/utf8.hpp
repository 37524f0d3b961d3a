#pragma once
// The relay's one reading of UTF-8 (RFC 3629, strict): no overlong forms, no
// UTF-16 surrogates, nothing above U+10FFFF. The WebSocket layer checks text that
// arrives in pieces with the stream; options, chat, ICE settings and the home
// relay's values check whole strings or decode them one scalar at a time, all by
// the same rules.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

// Text that arrives in pieces: a code point may be split between two frames of one
// message, so the check carries its state across calls.
class Utf8Stream {
 public:
  // False as soon as the bytes so far cannot be the start of well-formed UTF-8
  // (overlong forms, surrogates, code points above U+10FFFF, stray continuations).
  bool write(std::span<const std::uint8_t> bytes);
  // False when the text ends inside a code point. Resets for the next message.
  bool finish();
  void reset() { need_ = 0; low_ = 0x80; high_ = 0xBF; }

 private:
  std::uint8_t need_ = 0;     // continuation bytes still expected
  std::uint8_t low_ = 0x80;   // bounds of the next continuation byte, which the
  std::uint8_t high_ = 0xBF;  // lead byte narrows to rule out overlongs and surrogates
};

// True when all of `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// One scalar value decoded from the bytes at `at` (which must be inside `text`).
struct Utf8Scalar {
  char32_t value = 0;
  std::size_t length = 0;  // bytes; 0 when the bytes there are not well-formed UTF-8
};
Utf8Scalar decode_utf8(std::string_view text, std::size_t at);

}  // namespace qv
