#pragma once
// The commands that concern the connection itself rather than a room.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

Result handle_capabilities(RelayState& state, const ConnHandle& caller);
Result handle_presence(RelayState& state, const ConnHandle& caller, const wire::cmd::Presence& c);
Result handle_status(RelayState& state, const ConnHandle& caller);

// Refreshes last-seen for every visitor under which `caller` is registered (the
// `status` heartbeat).
void refresh_last_seen(RelayState& state, const ConnHandle& caller);

}  // namespace qv::lobby
