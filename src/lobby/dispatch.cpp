// Every control message passes here: the fixed common steps, then its handler.
#include "lobby/dispatch.hpp"

#include <type_traits>
#include <utility>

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

// Every command goes to handle_<type>, its name in the catalogue; two types share
// a handler under another name.
Result handle_transport(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Transport& c) {
  return handle_transport_command(state, seat, caller, c);
}
Result handle_end(RelayState& state, Seat& seat, const ConnHandle& caller) { return handle_leave(state, seat, caller); }

// A handler takes what it needs of the state, the seat binding, the caller and the
// command, in that order.
#define QV_HANDLER(name)                                                                         \
  [](auto&&... args) -> decltype(name(std::forward<decltype(args)>(args)...)) {                 \
    return name(std::forward<decltype(args)>(args)...);                                          \
  }
template <class Handler, class C>
Result call_handler(Handler handler, RelayState& state, Seat& seat, const ConnHandle& caller, C& c) {
  if constexpr (std::is_invocable_v<Handler, RelayState&, Seat&, const ConnHandle&, C&>)
    return handler(state, seat, caller, c);
  else if constexpr (std::is_invocable_v<Handler, RelayState&, const ConnHandle&, C&>)
    return handler(state, caller, c);
  else if constexpr (std::is_invocable_v<Handler, RelayState&, Seat&, const ConnHandle&>)
    return handler(state, seat, caller);
  else
    return handler(state, caller);
}

Result run_handler(RelayState& state, Seat& seat, const ConnHandle& caller, wire::Command& command) {
  switch (wire::kind_of(command)) {
#define QV_DISPATCH(Name, type, rate, members) \
  case wire::CommandKind::type:                \
    return call_handler(QV_HANDLER(handle_##type), state, seat, caller, *std::get_if<wire::cmd::Name>(&command));
    QV_COMMANDS(QV_DISPATCH, QV_COMMAND_IGNORE)
#undef QV_DISPATCH
  }
  return kOk;  // not reached: every kind has its case
}
#undef QV_HANDLER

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
