#pragma once
// When the sweep walks a table next. The sweep runs before every command, and the
// reliable transport's acknowledgements are commands too, so a table is walked
// only when the first thing its last walk saw falls due, when its owner says something changed that the walk must see, and at
// least once a second, which catches whatever began since long before it is due.
#include "base/clock.hpp"
#include "lobby/records.hpp"

namespace qv::lobby {

class WalkSchedule {
 public:
  bool due(Instant now) const { return now >= due_at_ || now - walked_at_ >= kSweepWalkInterval; }

  // A walk ran at `now`; `next_due` is when the first thing it left in place expires.
  void walked(Instant now, Instant next_due) {
    walked_at_ = now;
    due_at_ = next_due;
  }

  // Something the next walk must see happened at `at`.
  void due_by(Instant at) {
    if (at < due_at_) due_at_ = at;
  }

  Instant walked_at() const { return walked_at_; }
  // When the next walk falls due at the latest, unless a second passes first.
  Instant due_at() const { return due_at_; }

 private:
  Instant due_at_ = Instant::max();
  Instant walked_at_{};
};

}  // namespace qv::lobby
