/*
 * Counts events per address key in fixed one-second windows, all under one mutex.
 */
#include "limits/address_rate.hpp"

namespace qv::limits {

namespace {
constexpr Duration kWindow = std::chrono::seconds(1);
}

bool AddressRate::admit(std::string_view key, Instant now) {
  if (per_second_ == 0) return true;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= max_addresses_) {
      std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.began >= kWindow; });
      if (windows_.size() >= max_addresses_) return true;
    }
    windows_.emplace(std::string(key), Window{now, 1});
    return true;
  }
  Window& w = it->second;
  // A window starts at an address's first event and restarts at zero once a second has passed.
  // With a limit of 3, the fourth event within that second is refused.
  if (now - w.began >= kWindow) w = Window{now, 0};
  if (w.count >= per_second_) return false;
  ++w.count;
  return true;
}

std::size_t AddressRate::tracked() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

}  // namespace qv::limits
