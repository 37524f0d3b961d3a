#include "lobby/presence.hpp"

#include <algorithm>

#include "lobby/activity.hpp"
#include "lobby/identity.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {
constexpr std::size_t kVisitorDigits = 32;

bool reply(const ConnHandle& caller, std::string text) {
  return queue_message(caller, Message::text(make_payload(std::move(text))));
}
}  // namespace

Result handle_capabilities(RelayState& state, const ConnHandle& caller) {
  if (!reply(caller, wire::event_capabilities(!state.community_relay))) return "Slow connection";
  return kOk;
}

bool unregister_connection(RelayState& state, const ConnHandle& handle, std::string_view except) {
  bool elsewhere = false;
  for (auto it = state.presence.begin(); it != state.presence.end();) {
    if (std::erase(it->second, handle) != 0 && it->first != except) elsewhere = true;
    it = it->second.empty() ? state.presence.erase(it) : std::next(it);
  }
  return elsewhere;
}

void drop_absent_last_seen(RelayState& state) {
  std::erase_if(state.last_seen, [&](const auto& entry) { return !state.presence.contains(entry.first); });
}

std::size_t activity_record_count(const RelayState& state) {
  std::size_t n = 0;
  for (const auto& [visitor, records] : state.activity) n += records.size();
  return n;
}

Result handle_presence(RelayState& state, const ConnHandle& caller, const wire::cmd::Presence& c) {
  if (!is_any_case_hex(c.visitor, kVisitorDigits)) return "Invalid visitor identity";
  const std::size_t visitors_before = state.presence.size();
  // A connection speaks for one visitor at a time: a second `presence` moves it.
  // Moved, it leaves behind its reports under the old visitor, and perhaps that
  // visitor's last-seen entry, for the next sweep to clear.
  if (unregister_connection(state, caller, c.visitor))
    state.presence_due_at = std::min(state.presence_due_at, state.now());
  state.last_seen[c.visitor] = state.now();
  auto& handles = state.presence[c.visitor];
  if (std::find(handles.begin(), handles.end(), caller) == handles.end()) handles.push_back(caller);
  if (!reply(caller, wire::event_presence())) return "Slow connection";
  if (state.presence.size() != visitors_before) notify_activity(state);
  return kOk;
}

void refresh_last_seen(RelayState& state, const ConnHandle& caller) {
  for (const auto& [visitor, handles] : state.presence)
    if (std::find(handles.begin(), handles.end(), caller) != handles.end()) state.last_seen[visitor] = state.now();
}

Result handle_status(RelayState& state, const ConnHandle& caller) {
  if (!reply(caller, build_status(state))) return "Slow connection";
  return kOk;
}

}  // namespace qv::lobby
