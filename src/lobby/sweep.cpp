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

void sweep_presence(RelayState& state) {
  const std::size_t visitors_before = state.presence.size();
  const std::size_t records_before = activity_record_count(state);
  for (auto it = state.presence.begin(); it != state.presence.end();) {
    std::erase_if(it->second, [](const ConnHandle& h) { return !connection_open(h); });
    it = it->second.empty() ? state.presence.erase(it) : std::next(it);
  }
  // A browser stays listed only while it repeats `presence` or `status`.
  const Instant now = state.now();
  std::erase_if(state.presence, [&](const auto& entry) {
    auto seen = state.last_seen.find(entry.first);
    return seen == state.last_seen.end() || now - seen->second >= kPresenceLifetime;
  });
  drop_absent_last_seen(state);
  clean_activity(state);
  if (state.presence.size() != visitors_before || activity_record_count(state) != records_before)
    notify_activity(state);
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
