#pragma once
// How many open connections each client address holds, so that one address
// (one script, one machine) cannot take every connection permit and lock
// everybody else out. Used without the state lock, like the connection limit.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/outbound.hpp"

namespace qv::limits {

inline constexpr std::size_t kDefaultConnectionsPerAddress = 64;

class AddressSlots {
 public:
  explicit AddressSlots(std::size_t per_address) : per_address_(per_address) {}

  // Takes one slot for the client; false when its address holds them all. A
  // client no per-address limit counts always gets one.
  bool try_take(const ClientAddress& client);
  void give_back(const ClientAddress& client);
  std::size_t held(std::string_view key) const;
  std::size_t per_address() const { return per_address_; }

 private:
  const std::size_t per_address_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> held_;  // only addresses holding some
};

// One taken slot, given back when destroyed; moves with the connection task.
class AddressSlot {
 public:
  AddressSlot() = default;
  AddressSlot(AddressSlots* slots, ClientAddress client) : slots_(slots), client_(std::move(client)) {}
  AddressSlot(AddressSlot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), client_(std::move(o.client_)) {}
  AddressSlot& operator=(AddressSlot&& o) noexcept {
    if (this != &o) {
      reset();
      slots_ = std::exchange(o.slots_, nullptr);
      client_ = std::move(o.client_);
    }
    return *this;
  }
  ~AddressSlot() { reset(); }
  void reset() {
    if (slots_) slots_->give_back(client_);
    slots_ = nullptr;
  }

 private:
  AddressSlots* slots_ = nullptr;
  ClientAddress client_;
};

}  // namespace qv::limits
