// Lobby chat between the players of a room, and mission chat between browsers
// playing the same single-player mission.
#include "lobby/chat.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "lobby/chat_text.hpp"
#include "lobby/seat_lookup.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {

constexpr std::string_view kWaitMessage = "Please wait a moment before sending another message";

// One message per second per player (or per activity record): less than one whole
// second since the last accepted message is too soon.
bool too_soon(const std::optional<Instant>& last, Instant now) {
  return last && whole_seconds_between(*last, now) < 1;
}

// The sender's report may be at most 25 s old, to the instant; a recipient's report
// must be younger than 25 whole seconds.
constexpr auto kSenderReportLifetime = std::chrono::seconds(25);
constexpr std::int64_t kRecipientReportLifetimeSeconds = 25;

}  // namespace

Result handle_chat(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Chat& c) {
  const SeatLookup found = look_up_seat(state, seat, caller);
  if (!found.seated) return "Join a room first";
  if (!found.room) return "Room has closed";
  if (found.room->phase != Phase::lobby) return "Lobby chat is only available before the match starts";
  if (!found.player) return "You are no longer in this room";
  if (!found.live()) return "Connection no longer owns this player";
  PlayerRecord& sender = *found.player;
  const auto text = chat_text(c.text);
  if (!text) return "Chat messages must contain 1–300 characters on one line";
  const Instant now = state.now();
  if (too_soon(sender.last_chat_at, now)) return kWaitMessage;

  sender.last_chat_at = now;
  const Payload event = make_payload(wire::event_chat(sender.name, seat->player, *text));
  // Disconnected seats hear nothing until they resume; a full queue just misses
  // this line.
  for (const auto& [id, player] : found.room->players)
    if (!player.disconnected_at) queue_message(player.owner, Message::text(event));
  return kOk;
}

Result handle_mission_chat(RelayState& state, const ConnHandle& caller, const wire::cmd::MissionChat& c) {
  const auto text = chat_text(c.text);
  if (!mission_chat_name_valid(c.name) || !text) return "Invalid mission chat message";

  const ActivityRecord* sender = state.visitors.report_of(caller);
  if (!sender) return "Start a single-player mission before chatting";

  const Instant now = state.now();
  if (sender->mode != "singleplayer" || !sender->mission || now - sender->updated_at > kSenderReportLifetime)
    return "Mission chat requires a current single-player mission";
  if (too_soon(sender->last_mission_chat_at, now)) return kWaitMessage;

  state.visitors.mark_mission_chat(caller, now);
  const std::optional<std::string_view> game =
      sender->game ? std::optional<std::string_view>(*sender->game) : std::nullopt;
  const Payload event = make_payload(wire::event_mission_chat(game, mission_key(*sender->mission), c.name, *text));

  // The sender's own record qualifies too, so it sees its message come back. A
  // connection owns one record, but should it be listed twice it still hears the
  // message once.
  std::vector<const OutboundQueue*> reached;
  for (const auto& [visitor, records] : state.visitors.activity()) {
    for (const ActivityRecord& r : records) {
      if (r.mode != "singleplayer" || r.game != sender->game || !r.mission ||
          whole_seconds_between(r.updated_at, now) >= kRecipientReportLifetimeSeconds ||
          !same_mission(*r.mission, *sender->mission))
        continue;
      if (std::find(reached.begin(), reached.end(), r.owner.get()) != reached.end()) continue;
      reached.push_back(r.owner.get());
      queue_message(r.owner, Message::text(event));
    }
  }
  return kOk;
}

}  // namespace qv::lobby
