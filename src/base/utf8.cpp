#include "base/utf8.hpp"

namespace qv {
namespace {

// What a lead byte asks of the bytes after it: how many continuation bytes, and
// the bounds of the first one, which rule out overlong forms, surrogates and code
// points above U+10FFFF. `need` is 0 for ASCII; `valid` false for a byte no
// sequence may start with.
struct Lead {
  bool valid = false;
  std::uint8_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

constexpr Lead lead(std::uint8_t b) {
  if (b < 0x80) return {true, 0};
  if (b >= 0xC2 && b <= 0xDF) return {true, 1};
  if (b == 0xE0) return {true, 2, 0xA0, 0xBF};  // overlong below U+0800
  if (b == 0xED) return {true, 2, 0x80, 0x9F};  // UTF-16 surrogates
  if (b >= 0xE1 && b <= 0xEF) return {true, 2};
  if (b == 0xF0) return {true, 3, 0x90, 0xBF};  // overlong below U+10000
  if (b == 0xF4) return {true, 3, 0x80, 0x8F};  // above U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {true, 3};
  return {};
}

}  // namespace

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
      const Lead l = lead(b);
      if (!l.valid) return false;
      need_ = l.need;
      low_ = l.low;
      high_ = l.high;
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

bool valid_utf8(std::string_view text) {
  Utf8Stream check;
  return check.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) && check.finish();
}

Utf8Scalar decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(at);
  const Lead l = lead(b0);
  if (!l.valid || at + l.need >= text.size()) return {};
  if (l.need == 0) return {b0, 1};
  // The lead byte keeps 5, 4 or 3 bits of the value for 2-, 3- and 4-byte forms.
  char32_t value = b0 & (0x3F >> l.need);
  for (std::size_t k = 1; k <= l.need; ++k) {
    const std::uint8_t b = byte(at + k);
    const std::uint8_t low = k == 1 ? l.low : 0x80;
    const std::uint8_t high = k == 1 ? l.high : 0xBF;
    if (b < low || b > high) return {};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, std::size_t{l.need} + 1};
}

}  // namespace qv
