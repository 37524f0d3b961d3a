// The relay-wide clean-up, run before every command, on every keep-alive tick and
// on every quick-match timer tick. Every time limit of the lobby is checked here.
#include <algorithm>

#include "lobby/activity.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/presence.hpp"
#include "lobby/resume.hpp"
#include "lobby/rooms.hpp"

namespace qv::lobby {

namespace {

// An entry or report made after one walk is seen by the next, which then knows
// when it expires, long before it does.
static_assert(kPresenceLifetime >= 2 * kSweepWalkInterval);

// Nothing in the presence and activity tables can have changed since the last walk
// unless an entry expired, a `presence` moved a connection, or a connection closed.
bool presence_walk_due(const RelayState& state, Instant now) {
  return now >= state.presence_due_at || now - state.presence_walked_at >= kSweepWalkInterval ||
         queues_closed_so_far() != state.presence_closures_seen;
}

void walk_presence(RelayState& state, Instant now) {
  state.presence_walked_at = now;
  state.presence_closures_seen = queues_closed_so_far();  // before the walk: a later closure walks again
  const std::size_t visitors_before = state.presence.size();
  const std::size_t records_before = activity_record_count(state);
  for (auto it = state.presence.begin(); it != state.presence.end();) {
    std::erase_if(it->second, [](const ConnHandle& h) { return !connection_open(h); });
    it = it->second.empty() ? state.presence.erase(it) : std::next(it);
  }
  // A browser stays listed only while it repeats `presence` or `status`.
  std::erase_if(state.presence, [&](const auto& entry) {
    auto seen = state.last_seen.find(entry.first);
    return seen == state.last_seen.end() || now - seen->second >= kPresenceLifetime;
  });
  drop_absent_last_seen(state);
  Instant next_due = clean_activity(state);
  for (const auto& [visitor, seen] : state.last_seen) next_due = std::min(next_due, seen + kPresenceLifetime);
  state.presence_due_at = next_due;
  if (state.presence.size() != visitors_before || activity_record_count(state) != records_before)
    notify_activity(state);
}

void sweep_presence(RelayState& state) {
  const Instant now = state.now();
  if (presence_walk_due(state, now)) walk_presence(state, now);
  // Every command and timer tick passes here, so a deferred push is not held back
  // by a late timer.
  send_deferred_status(state);
}

}  // namespace

void run_sweep(RelayState& state) {
  std::erase_if(state.quick_queue, [](const QuickEntry& e) { return !connection_open(e.owner); });
  expire_quick_preparation(state);
  sweep_presence(state);
  expire_disconnected(state);
}

}  // namespace qv::lobby
