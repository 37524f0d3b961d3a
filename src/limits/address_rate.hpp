#pragma once
// How often each client address may do something costly (a TLS handshake), in a
// window of one second per address. One address replaying cheap ClientHellos
// could otherwise keep the one event loop busy with key exchanges; a browser
// opens a handful of connections at a time.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace qv::limits {

class AddressRate {
 public:
  // `per_second` events per address; 0 admits everything. At most `max_addresses`
  // windows are kept: past that, windows already over are dropped, and an address
  // that still finds no room is admitted untracked rather than refused.
  explicit AddressRate(std::size_t per_second, std::size_t max_addresses = 4096)
      : per_second_(per_second), max_addresses_(max_addresses) {}

  // Counts one event of `key` at `now`; false when its window is already full.
  bool admit(std::string_view key, Instant now);
  std::size_t tracked() const;

 private:
  struct Window {
    Instant began;
    std::size_t count = 0;
  };
  const std::size_t per_second_;
  const std::size_t max_addresses_;
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace qv::limits
