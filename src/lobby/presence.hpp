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

// Takes `handle` out of every visitor's list; visitors left without a connection go.
// True when it was listed under some visitor other than `except`.
bool unregister_connection(RelayState& state, const ConnHandle& handle, std::string_view except = {});

// Drops last-seen entries of visitors that are no longer present.
void drop_absent_last_seen(RelayState& state);

// Total number of activity records over all visitors.
std::size_t activity_record_count(const RelayState& state);

}  // namespace qv::lobby
