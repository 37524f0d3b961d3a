#include "limits/address_slots.hpp"

namespace qv::limits {

bool AddressSlots::try_take(const ClientAddress& client) {
  if (!client.counted) return true;
  std::lock_guard lock(mutex_);
  auto it = held_.find(client.key);
  if (it == held_.end()) {
    if (per_address_ == 0) return false;
    held_.emplace(client.key, 1);
    return true;
  }
  if (it->second >= per_address_) return false;
  ++it->second;
  return true;
}

void AddressSlots::give_back(const ClientAddress& client) {
  if (!client.counted) return;
  std::lock_guard lock(mutex_);
  auto it = held_.find(client.key);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

std::size_t AddressSlots::held(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace qv::limits
