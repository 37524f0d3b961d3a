/*
 * Counts held slots per address key and per /48 key in one map under one mutex. try_take checks
 * the caps and takes both counts in a single locked step, take skips the check, and give_back
 * undoes either.
 */
#include "limits/address_slots.hpp"

namespace qv::limits {

namespace {

std::size_t count_of(const std::map<std::string, std::size_t, std::less<>>& held, std::string_view key) {
  auto it = held.find(key);
  return it == held.end() ? 0 : it->second;
}

// A key with no entry is left alone, so an unmatched give_back cannot underflow a count.
void drop_one(std::map<std::string, std::size_t, std::less<>>& held, std::string_view key) {
  auto it = held.find(key);
  if (it == held.end()) return;
  if (--it->second == 0) held.erase(it);
}

}  // namespace

bool AddressSlots::try_take(const ClientAddress& client) {
  if (!client.counted) return true;
  std::lock_guard lock(mutex_);
  const std::size_t by_network = client.network.empty() ? 0 : count_of(held_, client.network);
  // Checking and taking under one lock keeps two concurrent callers from both getting the last
  // slot.
  if (!allows_another(client, count_of(held_, client.key), by_network, caps_)) return false;
  ++held_[client.key];
  if (!client.network.empty()) ++held_[client.network];
  return true;
}

void AddressSlots::take(const ClientAddress& client) {
  if (!client.counted) return;
  std::lock_guard lock(mutex_);
  ++held_[client.key];
  if (!client.network.empty()) ++held_[client.network];
}

void AddressSlots::give_back(const ClientAddress& client) {
  if (!client.counted) return;
  std::lock_guard lock(mutex_);
  drop_one(held_, client.key);
  if (!client.network.empty()) drop_one(held_, client.network);
}

std::size_t AddressSlots::held(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return count_of(held_, key);
}

}  // namespace qv::limits
