// What a connection task asks of the relay state under the state lock.
#include "lobby/connection_lifecycle.hpp"

#include "lobby/activity.hpp"
#include "lobby/broadcast.hpp"
#include "lobby/membership.hpp"
#include "lobby/resume.hpp"
#include "lobby/seat_lookup.hpp"

namespace qv::lobby {

namespace {
// A match left running longer than this is abandoned: its connections are closed
// so a forgotten tab does not hold a room forever.
constexpr auto kMaxMatchAge = std::chrono::seconds(21600);
}  // namespace

bool seat_still_owned(RelayState& state, const SeatBinding& seat, const ConnHandle& handle, bool check_match_age) {
  const SeatLookup found = look_up_seat(state, seat, handle);
  if (!found.live()) return false;
  if (check_match_age && found.room->phase == Phase::playing) {
    const Instant began = found.room->started_at.value_or(found.room->created_at);
    if (state.now() - began > kMaxMatchAge) return false;
  }
  return true;
}

void connection_ended(RelayState& state, const ConnHandle& handle) {
  drop_quick_entries(state, handle);
  if (Seat seat = find_seat(state, handle)) {
    connection_lost(state, seat->room, seat->player, &handle);
    broadcast_room(state, seat->room);
  }
  const std::size_t visitors_before = state.visitors.visitor_count();
  state.visitors.forget_connection(handle);
  clean_activity(state);
  if (state.visitors.visitor_count() != visitors_before) notify_activity(state);
  // In the same hold of the lock the connection stops counting as open, so
  // nothing (a dissolved quick room, a broadcast) can hand it anything new
  // while its socket closes.
  if (handle) handle->seal();
}

void stop_all_games(RelayState& state) {
  for (const auto& [code, room] : state.rooms)
    for (const auto& [id, p] : room.players) queue_message(p.owner, Message::close());
  state.rooms.clear();
  state.quick_queue.clear();
}

}  // namespace qv::lobby
