#pragma once
// Activity reports, the status summary and its push to registered connections.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

Result handle_activity(RelayState& state, const ConnHandle& caller, const wire::cmd::Activity& c);

// Drops activity records that are no longer live.
void clean_activity(RelayState& state);

// The status event as one written text, built from scratch.
std::string build_status(const RelayState& state);

// Builds the status once and queues it to every connection in the presence table;
// refusals are ignored.
void notify_activity(RelayState& state);

}  // namespace qv::lobby
