#pragma once
// Randomness is an input of the core: the relay draws from the operating system,
// tests from a seeded source, so identifiers and seeds are reproducible there.
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>

namespace qv {

struct RandomSource {
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
  std::uint8_t byte() {
    std::uint8_t b;
    fill({&b, 1});
    return b;
  }
};

// The operating system's random source. The relay cannot continue without it, so
// a failure ends the process.
struct OsRandom final : RandomSource {
  void fill(std::span<std::uint8_t> out) override;
};

// Deterministic source for tests.
struct SeededRandom final : RandomSource {
  explicit SeededRandom(std::uint64_t seed = 1) : gen(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  }
  std::mt19937_64 gen;
};

using Uuid = std::array<std::uint8_t, 16>;

// A random version-4 UUID (version and variant bits set).
Uuid uuid_v4(RandomSource& random);
// 32 lowercase hexadecimal digits, no hyphens: room codes, tokens, match ids.
std::string uuid_hex32(const Uuid& id);
// 36-character lowercase hyphenated form.
std::string uuid_hyphenated(const Uuid& id);
// Shorthand: a fresh version-4 UUID as 32 lowercase hexadecimal digits.
inline std::string random_hex32(RandomSource& random) { return uuid_hex32(uuid_v4(random)); }

}  // namespace qv
