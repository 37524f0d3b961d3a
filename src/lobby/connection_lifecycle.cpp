// What a connection task asks of the relay state under the state lock.
#include "lobby/connection_lifecycle.hpp"

#include "lobby/activity.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/presence.hpp"
#include "lobby/resume.hpp"
#include "lobby/rooms.hpp"

namespace qv::lobby {

namespace {
// A match left running longer than this is abandoned: its connections are closed
// so a forgotten tab does not hold a room forever.
constexpr auto kMaxMatchAge = std::chrono::seconds(21600);
}  // namespace

bool seat_still_owned(const RelayState& state, const SeatBinding& seat, const ConnHandle& handle,
                      bool check_match_age) {
  const Room* room = find_room(state, seat.room);
  if (!room) return false;
  const PlayerRecord* p = find_player(*room, seat.player);
  if (!p || p->disconnected_at || p->owner != handle) return false;
  if (check_match_age && room->phase == Phase::playing) {
    const Instant began = room->started_at.value_or(room->created_at);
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
  const std::size_t visitors_before = state.presence.size();
  unregister_connection(state, handle);
  drop_absent_last_seen(state);
  clean_activity(state);
  if (state.presence.size() != visitors_before) notify_activity(state);
  // In the same hold of the lock the connection stops counting as open, so
  // nothing (a dissolved quick room, a broadcast) can hand it anything new
  // while its socket closes.
  if (handle) handle->seal();
}

void stop_all_games(RelayState& state) {
  for (const auto& [code, room] : state.rooms)
    for (const auto& [id, p] : room.players) queue_message(p.owner, Message::close());
  remove_all_rooms(state);
  state.quick_queue.clear();
}

}  // namespace qv::lobby
