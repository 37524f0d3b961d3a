#pragma once
// One timer guards every write of a connection, and the wait for the browser's
// answering Close: a peer that stops reading must not hold the connection (and
// its permit) forever. The timer is re-armed only when it fires, so writes that
// follow each other cost no timer operation each. Time is read from the relay's
// clock; the timer only wakes the loop when the deadline may have come.
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>

#include "base/clock.hpp"

namespace qv::transport {

// `Owner` is told through `deadline_fired(generation)`, which hands the
// generation back to `passed`; the timer holds it weakly.
template <class Owner>
class WriteDeadline {
 public:
  template <class Executor>
  WriteDeadline(const Executor& executor, const Clock& clock) : timer_(executor), clock_(clock) {}

  // Guards what starts now for `limit`.
  void guard(Duration limit, const std::weak_ptr<Owner>& owner) {
    active_ = true;
    deadline_ = clock_.now() + limit;
    if (!armed_ || deadline_ < expiry_) arm(deadline_, owner);
  }

  // What was guarded ended in time.
  void release() { active_ = false; }

  // Nothing will be guarded again.
  void stop() {
    active_ = false;
    ++generation_;
    timer_.cancel();
  }

  // The timer armed as `generation` fired. True when what it guards is past its
  // deadline; otherwise the timer is armed again for the deadline now guarded.
  bool passed(std::uint64_t generation, const std::weak_ptr<Owner>& owner) {
    if (generation != generation_) return false;  // re-armed for an earlier deadline
    armed_ = false;
    if (!active_) return false;
    if (clock_.now() >= deadline_) return true;
    arm(deadline_, owner);
    return false;
  }

 private:
  void arm(Instant at, const std::weak_ptr<Owner>& owner) {
    armed_ = true;
    expiry_ = at;
    const auto generation = ++generation_;
    timer_.expires_after(at - clock_.now());
    timer_.async_wait([owner, generation](const boost::system::error_code&) {
      if (auto self = owner.lock()) self->deadline_fired(generation);
    });
  }

  boost::asio::steady_timer timer_;
  const Clock& clock_;
  bool active_ = false;
  bool armed_ = false;
  Instant deadline_{};
  Instant expiry_{};
  std::uint64_t generation_ = 0;
};

}  // namespace qv::transport
