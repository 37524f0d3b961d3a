#pragma once
// How many open connections each client address, and each IPv6 /48, holds, so
// that one address (one script, one machine) or one site cannot take every
// connection permit and lock everybody else out. Used without the state lock,
// like the connection limit.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/outbound.hpp"
#include "limits/address_caps.hpp"

namespace qv::limits {

// Eight addresses at 64 fill the relay's 512; one /48 at 128 fills a quarter.
inline constexpr std::size_t kDefaultConnectionsPerAddress = 64;
inline constexpr AddressCaps kDefaultConnectionCaps{kDefaultConnectionsPerAddress,
                                                    default_per_ipv6_48(kDefaultConnectionsPerAddress)};

class AddressSlots {
 public:
  explicit AddressSlots(AddressCaps caps) : caps_(caps) {}

  // Takes one slot for the client; false when its address, or its /48, holds
  // all it may. A client no per-address limit counts always gets one.
  bool try_take(const ClientAddress& client);
  void give_back(const ClientAddress& client);
  // Takes one slot even past the caps: for a connection admitted before (by the
  // process an upgrade took it from).
  void take(const ClientAddress& client);
  // Slots held under an address key or a /48 key.
  std::size_t held(std::string_view key) const;
  const AddressCaps& caps() const { return caps_; }

 private:
  const AddressCaps caps_;
  mutable std::mutex mutex_;
  // Address keys and /48 keys side by side: they never coincide (an IPv6 address
  // key ends in "/64", a network key in "/48", an IPv4 key in neither). Only keys
  // holding some are kept.
  std::map<std::string, std::size_t, std::less<>> held_;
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
