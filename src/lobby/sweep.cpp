// The relay-wide clean-up. Each table says whether a walk of it is due; the sweep
// runs before every command, so a walk that finds nothing costs every command.
#include "lobby/sweep.hpp"

#include <algorithm>

#include "lobby/activity.hpp"
#include "lobby/membership.hpp"
#include "lobby/resume.hpp"

namespace qv::lobby {

namespace {

void sweep_visitors(RelayState& state) {
  const Instant now = state.now();
  if (state.visitors.walk_due(now) && state.visitors.walk(now)) notify_activity(state);
  // Every command and timer tick passes here, so a deferred push is not held back
  // by a late timer.
  send_deferred_status(state);
}

}  // namespace

void run_sweep(RelayState& state) {
  std::erase_if(state.quick_queue, [](const QuickEntry& e) { return !connection_open(e.owner); });
  expire_quick_preparation(state);
  sweep_visitors(state);
  expire_disconnected(state);
}

void make_every_walk_due(RelayState& state) {
  state.rooms.lost_seats.due_by(Instant::min());
  state.rooms.stalled_quick_lobbies.due_by(Instant::min());
  state.visitors.make_walk_due();
}

}  // namespace qv::lobby
