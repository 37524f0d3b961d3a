// Voice signalling between the players of one running match. The relay only passes
// offers, answers, candidates and the talking indicator along and hands out the ICE
// server list; the audio itself flows between the browsers.
#include "lobby/voice.hpp"

#include <variant>

#include "lobby/ice_servers.hpp"
#include "lobby/seat_lookup.hpp"
#include "lobby/voice_signal.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {

struct Member {
  std::string_view room;
  std::uint16_t player = 0;
  Room* record = nullptr;
};

// Voice belongs to a live match seat: the seat must be connected through this very
// connection, so a tab that lost its seat to a resume cannot keep talking.
std::variant<Member, std::string_view> match_member(RelayState& state, const Seat& seat, const ConnHandle& caller) {
  const SeatLookup found = look_up_seat(state, seat, caller);
  if (!found.seated) return std::string_view("Join a room first");
  if (!found.room) return std::string_view("Room has closed");
  if (!found.player) return std::string_view("You are no longer in this room");
  if (found.room->phase != Phase::playing || !found.room->settings.voice || !found.live())
    return std::string_view("Voice requires an active match connection");
  return Member{seat->room, seat->player, found.room};
}

}  // namespace

Result handle_voice_config(RelayState& state, Seat& seat, const ConnHandle& caller) {
  if (state.community_relay) return "Voice is disabled on community relays";
  auto member = match_member(state, seat, caller);
  if (auto* error = std::get_if<std::string_view>(&member)) return *error;
  const auto& m = std::get<Member>(member);
  const auto servers = build_ice_servers(env_reader(), state.clock->unix_seconds(), m.room, m.player);
  if (!queue_message(caller, Message::text(make_payload(wire::event_voice_config(servers)))))
    return "Slow connection";
  return kOk;
}

Result handle_voice(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Voice& c) {
  if (state.community_relay) return "Voice is disabled on community relays";
  auto member = match_member(state, seat, caller);
  if (auto* error = std::get_if<std::string_view>(&member)) return *error;
  const auto& m = std::get<Member>(member);
  if (!voice_signal_valid(c.signal)) return "Invalid voice signal";
  auto target = m.record->players.find(c.to);
  if (target == m.record->players.end()) return "Voice peer is not in this room";
  // A signal is never stored for later: a peer whose connection is down misses it.
  if (c.to == m.player || target->second.disconnected_at) return "Voice peer unavailable";
  if (!queue_message(target->second.owner, Message::text(make_payload(wire::event_voice(m.player, c.signal)))))
    return "Voice peer busy";
  return kOk;
}

}  // namespace qv::lobby
