// Placeholder until activity reports and the status summary are built.
#include "lobby/activity.hpp"

#include "wire/events.hpp"

namespace qv::lobby {

Result handle_activity(RelayState&, const ConnHandle&, const wire::cmd::Activity&) { return kOk; }
void clean_activity(RelayState&) {}
std::string build_status(const RelayState& state) {
  wire::StatusSummary s;
  s.online = state.presence.size();
  s.choosing_game = s.online;
  return wire::event_status(s);
}
void notify_activity(RelayState&) {}

}  // namespace qv::lobby
