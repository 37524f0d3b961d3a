#pragma once
// Time is an input of the core: handlers ask a Clock, tests pass a ManualClock and
// step it, so a 180 s reconnect window is a clock step, not a wait.
#include <chrono>
#include <cstdint>

namespace qv {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Clock {
  virtual ~Clock() = default;
  // Monotonic time, for every limit and window of the relay.
  virtual Instant now() const = 0;
  // Wall-clock seconds since the Unix epoch (negative before it); only for TURN
  // credential expiry and certificate times.
  virtual std::int64_t unix_seconds() const = 0;
};

struct SystemClock final : Clock {
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_seconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// A clock that moves only when told to.
struct ManualClock final : Clock {
  Instant t{std::chrono::hours(1000)};
  std::int64_t unix = 1'800'000'000;
  Instant now() const override { return t; }
  std::int64_t unix_seconds() const override { return unix; }
  void advance(Duration d) {
    t += d;
    unix += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
};

// Whole seconds elapsed from `since` to `now` (rounded down; 0 when `now` is earlier).
inline std::int64_t whole_seconds_between(Instant since, Instant now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace qv
