#pragma once
// The one application state shared by every handler, connection task and timer.
// Only the relay state sits behind the state lock; the accepting flag and the
// connection limit are used without it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "limits/address_slots.hpp"
#include "limits/client_address.hpp"
#include "lobby/state.hpp"

namespace qv::app {

// A counting semaphore that is only ever tried, never waited on.
class ConnectionLimit {
 public:
  explicit ConnectionLimit(int permits) : total_(permits) {}
  bool try_acquire() {
    int used = used_.load(std::memory_order_relaxed);
    while (used < total_) {
      if (used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  void release() { used_.fetch_sub(1, std::memory_order_acq_rel); }
  // A connection an upgrade brings along was admitted already: it is counted even
  // past the limit, which then admits nobody new until enough have gone.
  void force_acquire() { used_.fetch_add(1, std::memory_order_acq_rel); }
  int in_use() const { return used_.load(std::memory_order_acquire); }
  int total() const { return total_; }

 private:
  const int total_;
  std::atomic<int> used_{0};
};

// Returns its permit, and the client address's slot, when destroyed; moves with
// the connection task.
class Permit {
 public:
  Permit() = default;
  explicit Permit(ConnectionLimit* limit, limits::AddressSlot address = {})
      : limit_(limit), address_(std::move(address)) {}
  Permit(Permit&& o) noexcept : limit_(std::exchange(o.limit_, nullptr)), address_(std::move(o.address_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      reset();
      limit_ = std::exchange(o.limit_, nullptr);
      address_ = std::move(o.address_);
    }
    return *this;
  }
  ~Permit() { reset(); }
  void reset() {
    if (limit_) limit_->release();
    limit_ = nullptr;
    address_.reset();
  }
  explicit operator bool() const { return limit_ != nullptr; }

 private:
  ConnectionLimit* limit_ = nullptr;
  limits::AddressSlot address_;
};

inline constexpr int kConnectionLimit = 512;

struct AppState {
  explicit AppState(std::vector<std::string> origins,
                    limits::AddressCaps connection_caps = limits::kDefaultConnectionCaps)
      : allowed_origins(std::move(origins)), address_slots(connection_caps) {}

  std::vector<std::string> allowed_origins;
  ConnectionLimit connections{kConnectionLimit};
  // Whose client-address headers are believed; set before the state is shared.
  limits::TrustedProxies trusted_proxies;
  // Connections per client address and per IPv6 /48, next to the connection limit.
  limits::AddressSlots address_slots;
  // Clock and random source come before the relay state, which keeps pointers to them.
  SystemClock clock;
  OsRandom random;
  std::mutex state_lock;
  lobby::RelayState relay{clock, random};  // guarded by state_lock
  std::atomic<bool> accepting{true};
};

}  // namespace qv::app
