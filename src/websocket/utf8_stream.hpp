#pragma once
// Strict UTF-8 checking of text that arrives in pieces: a code point may be split
// between two frames of one message, so the check carries its state across calls.
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::websocket {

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

}  // namespace qv::websocket
