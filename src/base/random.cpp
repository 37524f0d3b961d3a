/*
 * Fills buffers from the operating system's random source, retrying after interruptions and short
 * reads and aborting on any other failure. Builds version-4 UUIDs from any RandomSource and prints
 * them as 32 hex digits or in the hyphenated 8-4-4-4-12 form.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qv {

void OsRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so each pass asks only for what remains after
    // `done`.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("operating system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

Uuid uuid_v4(RandomSource& random) {
  Uuid id;
  random.fill(id);
  // Forces the version nibble to 4 and the variant bits to 10, so a drawn 0xFF becomes 0x4F here
  // and 0xBF at byte 8.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string uuid_hex32(const Uuid& id) {
  std::string s;
  s.reserve(32);
  for (auto b : id) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string uuid_hyphenated(const Uuid& id) {
  std::string hex = uuid_hex32(id);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace qv
