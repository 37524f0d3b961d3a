#include "websocket/utf8_stream.hpp"

namespace qv::websocket {

bool Utf8Stream::write(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    if (need_ == 0) {
      // Plain ASCII is almost all a control message holds: skip it eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t word = 0;
        for (int k = 0; k < 8; ++k) word |= std::uint64_t(bytes[i + k]) << (8 * k);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      if (i == n) break;
      const std::uint8_t b = bytes[i++];
      if (b < 0x80) continue;
      low_ = 0x80;
      high_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) low_ = 0xA0;   // overlong below U+0800
        if (b == 0xED) high_ = 0x9F;  // UTF-16 surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) low_ = 0x90;   // overlong below U+10000
        if (b == 0xF4) high_ = 0x8F;  // above U+10FFFF
      } else {
        return false;
      }
      continue;
    }
    const std::uint8_t b = bytes[i++];
    if (b < low_ || b > high_) return false;
    low_ = 0x80;
    high_ = 0xBF;
    --need_;
  }
  return true;
}

bool Utf8Stream::finish() {
  const bool complete = need_ == 0;
  reset();
  return complete;
}

}  // namespace qv::websocket
