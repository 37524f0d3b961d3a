// Every control message passes here: the fixed common steps, then its handler.
#include "lobby/dispatch.hpp"

#include <type_traits>

#include "base/relay_counters.hpp"
#include "lobby/activity.hpp"
#include "lobby/chat.hpp"
#include "lobby/directory.hpp"
#include "lobby/presence.hpp"
#include "lobby/quick_match.hpp"
#include "lobby/resume.hpp"
#include "lobby/rooms.hpp"
#include "lobby/seat_lookup.hpp"
#include "lobby/seats.hpp"
#include "lobby/start.hpp"
#include "lobby/sweep.hpp"
#include "lobby/transport_command.hpp"
#include "lobby/voice.hpp"

namespace qv::lobby {

namespace {

template <class T>
constexpr bool kNoHandler = false;

// Step 1: what a community relay refuses or changes before anything else looks at
// the command.
Result community_relay_rules(const RelayState& state, wire::Command& command) {
  if (!state.community_relay) return kOk;
  if (std::holds_alternative<wire::cmd::QuickQueue>(command))
    return "Quick matchmaking is unavailable on community relays";
  if (std::holds_alternative<wire::cmd::VoiceConfig>(command) || std::holds_alternative<wire::cmd::Voice>(command))
    return "Voice is disabled on community relays";
  if (auto* create = std::get_if<wire::cmd::Create>(&command)) create->settings.voice = false;
  if (auto* configure = std::get_if<wire::cmd::Configure>(&command)) configure->settings.voice = false;
  return kOk;
}

// Step 3: the binding the connection task holds may be stale (its seat expired, its
// room closed, another connection took it over). A seat found afresh is the
// caller's own.
Result refresh_binding(RelayState& state, Seat& seat, const ConnHandle& caller) {
  const SeatLookup found = look_up_seat(state, seat, caller);
  if (found.player) return found.owned ? kOk : "Connection no longer owns this player";
  seat = find_seat(state, caller);
  return kOk;
}

Result run_handler(RelayState& state, Seat& seat, const ConnHandle& caller, wire::Command& command) {
  return std::visit(
      [&](auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        namespace cmd = wire::cmd;
        if constexpr (std::is_same_v<T, cmd::Capabilities>) return handle_capabilities(state, caller);
        else if constexpr (std::is_same_v<T, cmd::Presence>) return handle_presence(state, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Status>) return handle_status(state, caller);
        else if constexpr (std::is_same_v<T, cmd::Activity>) return handle_activity(state, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Chat>) return handle_chat(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::MissionChat>) return handle_mission_chat(state, caller, c);
        else if constexpr (std::is_same_v<T, cmd::QuickQueue>) return handle_quick_queue(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Transport>) return handle_transport_command(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::VoiceConfig>) return handle_voice_config(state, seat, caller);
        else if constexpr (std::is_same_v<T, cmd::Voice>) return handle_voice(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Resume>) return handle_resume(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Create>) return handle_create(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Join>) return handle_join(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Configure>) return handle_configure(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Player>) return handle_player(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Ready>) return handle_ready(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Lookup>) return handle_lookup(state, caller, c);
        else if constexpr (std::is_same_v<T, cmd::List>) return handle_list(state, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Publish>) return handle_publish(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Rename>) return handle_rename(state, seat, caller, c);
        else if constexpr (std::is_same_v<T, cmd::Start>) return handle_start(state, seat, caller);
        else if constexpr (std::is_same_v<T, cmd::Leave> || std::is_same_v<T, cmd::End>)
          return handle_leave(state, seat, caller);
        else static_assert(kNoHandler<T>, "every command needs a handler");
      },
      command);
}

Result dispatch_steps(RelayState& state, Seat& seat, const ConnHandle& caller, wire::Command command) {
  if (Result refused = community_relay_rules(state, command)) return refused;
  if (std::holds_alternative<wire::cmd::Capabilities>(command)) return handle_capabilities(state, caller);
  if (Result refused = refresh_binding(state, seat, caller)) return refused;
  if (std::holds_alternative<wire::cmd::Status>(command)) refresh_last_seen(state, caller);
  run_sweep(state);
  return run_handler(state, seat, caller, command);
}

}  // namespace

Result dispatch_command(RelayState& state, Seat& seat, const ConnHandle& caller, wire::Command command) {
  const std::size_t slot = command.index();
  Result result = dispatch_steps(state, seat, caller, std::move(command));
  // Tallied here, at the one door, so no command and no refusal escapes the count.
  base::relay_counters().command(slot, result.has_value());
  return result;
}

}  // namespace qv::lobby
