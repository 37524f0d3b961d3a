/*
 * Reads and writes unsigned 16- and 32-bit integers in big-endian order at a raw byte pointer;
 * nothing checks bounds, so callers must supply two or four bytes.
 */
#pragma once
// Big-endian integers of the binary match envelopes and frames.
#include <cstdint>

namespace qv::reliable {

inline std::uint16_t get_u16(const std::uint8_t* p) {
  // The first byte is the high one: bytes 0x01 0x02 give 258.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  // Each byte is widened before shifting, so p[0] << 24 stays unsigned rather than overflowing a
  // signed int.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace qv::reliable
