// Match start: the one irreversible step of a room, from lobby to playing.
#include "lobby/start.hpp"

#include <vector>

#include "base/relay_counters.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/members.hpp"
#include "lobby/membership.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {

// Both ends of a match must speak the same packet framing: numbered reliable
// frames (2) only when every browser negotiated them, else plain packets (1).
enum class Framing { plain = 1, reliable = 2, mixed = 0 };

Framing framing_of(const Room& room) {
  bool any_reliable = false, any_plain = false;
  for (const auto& [id, p] : room.players) (p.reliable ? any_reliable : any_plain) = true;
  if (any_reliable && any_plain) return Framing::mixed;
  return any_reliable ? Framing::reliable : Framing::plain;
}

bool can_start(const Room& room) {
  const std::uint64_t participants = room.players.size() + room.settings.ai_players;
  if (participants < 2 || participants > room.capacity) return false;
  for (const auto& [id, p] : room.players)
    if (!p.ready) return false;
  return true;
}

}  // namespace

std::uint32_t draw_seed(RandomSource& random) {
  const Uuid id = uuid_v4(random);
  const std::uint32_t first = static_cast<std::uint32_t>(id[0]) | static_cast<std::uint32_t>(id[1]) << 8 |
                              static_cast<std::uint32_t>(id[2]) << 16 | static_cast<std::uint32_t>(id[3]) << 24;
  const std::uint32_t seed = first & 0x7FFF;
  return seed == 0 ? 1 : seed;
}

Result handle_start(RelayState& state, Seat& seat, const ConnHandle& caller) {
  auto m = check_member(state, seat, caller, true);
  if (m.error) return m.error;
  Room& room = *m.room;
  if (room.host != m.id) return "Only the host can start";
  if (!can_start(room))
    return "At least two participants, within map capacity, and all human players ready are required";
  const Framing framing = framing_of(room);
  if (framing == Framing::mixed) return "Mixed browser transport versions; everyone must reload Quorvantis";

  room.phase = Phase::playing;
  room.quick_entries.reset();
  room.started_at = state.now();
  room.match_id = random_hex32(*state.random);
  const std::uint32_t seed = draw_seed(*state.random);

  const Message event =
      Message::text(make_payload(wire::event_start(*room.match_id, seed, static_cast<std::uint32_t>(framing))));
  std::vector<std::uint16_t> unreachable;
  for (const auto& [id, p] : room.players)
    if (!queue_message(p.owner, event)) unreachable.push_back(id);
  // A player who cannot even learn that the match began cannot play it; the
  // others start without it and are told it left.
  const std::string code = m.code;
  for (std::uint16_t id : unreachable) {
    base::relay_counters().receivers_dropped.add();
    remove_player(state, code, id);
  }
  return finish_member_command(state, code);
}

Result run_automatic_start(RelayState& state, const std::string& code) {
  const Room* room = find_room(state, code);
  if (!room || !room->quick_entries || room->phase != Phase::lobby || room->players.size() != 2) return kOk;
  for (const auto& [id, p] : room->players)
    if (!p.ready) return kOk;
  const PlayerRecord* host = find_player(*room, room->host);
  if (!host) return kOk;
  // Start on the host's behalf, through the dispatcher like any browser command,
  // with a binding that exists only for this call.
  Seat host_seat = SeatBinding{code, room->host};
  const ConnHandle owner = host->owner;
  return dispatch_command(state, host_seat, owner, wire::cmd::Start{});
}

}  // namespace qv::lobby
