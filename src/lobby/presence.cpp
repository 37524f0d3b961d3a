/*
 * These handlers cover connection-level commands. Each one answers the caller directly through its
 * outbound queue. A reply that cannot be queued becomes the error "Slow connection".
 */
#include "lobby/presence.hpp"

#include "lobby/activity.hpp"
#include "lobby/identity.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {
// Visitor ids are 32 hex digits, in either case.
constexpr std::size_t kVisitorDigits = 32;

bool reply(const ConnHandle& caller, std::string text) {
  return queue_message(caller, Message::text(make_payload(std::move(text))));
}
}  // namespace

Result handle_capabilities(RelayState& state, const ConnHandle& caller) {
  if (!reply(caller, wire::event_capabilities(!state.community_relay))) return "Slow connection";
  return kOk;
}

Result handle_presence(RelayState& state, const ConnHandle& caller, const wire::cmd::Presence& c) {
  if (!is_any_case_hex(c.visitor, kVisitorDigits)) return "Invalid visitor identity";
  const std::size_t visitors_before = state.visitors.visitor_count();
  // A connection speaks for one visitor at a time: a second `presence` moves it.
  state.visitors.register_connection(c.visitor, caller, state.now());
  if (!reply(caller, wire::event_presence())) return "Slow connection";
  // Activity is announced only when registering changed the number of known visitors, not when a
  // known visitor's connection is registered again.
  if (state.visitors.visitor_count() != visitors_before) notify_activity(state);
  return kOk;
}

void refresh_last_seen(RelayState& state, const ConnHandle& caller) { state.visitors.heard_from(caller, state.now()); }

Result handle_status(RelayState& state, const ConnHandle& caller) {
  if (!reply(caller, build_status(state))) return "Slow connection";
  return kOk;
}

}  // namespace qv::lobby
