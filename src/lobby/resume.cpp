// Seats whose connection was lost: kept for the reconnect window, reclaimed with
// the resume token, removed when the window has passed.
#include "lobby/resume.hpp"

#include <algorithm>
#include <vector>

#include "lobby/broadcast.hpp"
#include "lobby/membership.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {

// Compares every byte whatever the first difference, so the time of a refusal
// tells nothing about how much of a guessed token was right.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void connection_lost(RelayState& state, std::string_view room_code, std::uint16_t player,
                     const ConnHandle* required_owner) {
  const std::string code(room_code);
  Room* room = find_room(state, code);
  if (!room) return;
  PlayerRecord* p = find_player(*room, player);
  if (!p || (required_owner && p->owner != *required_owner)) return;
  if (room->phase == Phase::playing) {
    if (!p->disconnected_at) p->disconnected_at = state.now();
    return;
  }
  if (room->quick_entries) {
    remove_player(state, code, player);
    return;
  }
  // Nobody should start a match on behalf of a browser that is not there.
  p->ready = false;
  if (!p->disconnected_at) p->disconnected_at = state.now();
}

Result handle_resume(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Resume& c) {
  if (seat) return "Leave your current room first";
  Room* room = find_room(state, c.room);
  if (!room) return "Reconnect window expired";
  if (room->match_id != c.match_id) return "Match cannot be resumed";
  PlayerRecord* p = find_player(*room, c.peer);
  if (!p) return "Player is no longer in this match";
  if (!tokens_equal(c.token, p->resume_token)) return "Invalid resume token";
  // The seat follows the newest connection that proves the token, even when the
  // old one is still open: that one ends at its next message or tick.
  p->owner = caller;
  p->disconnected_at.reset();
  seat = SeatBinding{c.room, c.peer};
  std::optional<std::string_view> match;
  if (room->match_id) match = *room->match_id;
  if (!queue_message(caller, Message::text(make_payload(wire::event_resumed(match, c.peer, c.room)))))
    return "Slow connection";
  broadcast_room(state, c.room);
  return kOk;
}

// Every window is far longer than the second between two walks of the rooms, so a
// seat lost after one walk is seen by the next before it can be due.
static_assert(kMatchReconnectWindow >= 2 * kSweepWalkInterval && kLobbyReconnectWindow >= 2 * kSweepWalkInterval);

void expire_disconnected(RelayState& state) {
  const Instant now = state.now();
  if (!state.rooms.lost_seats.due(now)) return;
  Instant next_due = Instant::max();
  std::vector<std::pair<std::string, std::uint16_t>> expired;
  for (const auto& [code, room] : state.rooms) {
    const Duration window = reconnect_window(room.phase);
    const auto window_s = std::chrono::duration_cast<std::chrono::seconds>(window).count();
    for (const auto& [id, p] : room.players) {
      if (!p.disconnected_at) continue;
      if (whole_seconds_between(*p.disconnected_at, now) >= window_s)
        expired.emplace_back(code, id);
      else
        next_due = std::min(next_due, *p.disconnected_at + window);
    }
  }
  state.rooms.lost_seats.walked(now, next_due);
  for (const auto& [code, id] : expired) {
    remove_player(state, code, id);
    broadcast_room(state, code);
  }
}

std::optional<std::uint64_t> reconnect_remaining_ms(const Room& room, const PlayerRecord& player, Instant now) {
  if (!player.disconnected_at) return std::nullopt;
  const Duration elapsed = now - *player.disconnected_at;
  const Duration window = reconnect_window(room.phase);
  if (elapsed >= window) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(window - elapsed).count());
}

}  // namespace qv::lobby
