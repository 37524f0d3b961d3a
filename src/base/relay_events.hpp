#pragma once
// The events the relay logs while it runs (docs/operations.md lists each with its
// keys), written through the process's EventLog. Callers name what happened; the
// wording of the line and whether a flood may hold it back are decided here.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/relay_counters.hpp"

namespace qv::base {

// A refused WebSocket upgrade: counted by its reason, and logged with the origin
// the page sent (origin refusals; no key when it sent none) and the client
// address it came from.
void upgrade_refused(RefusedUpgrade why, std::optional<std::string_view> origin, std::string_view client);

// A connection the relay ended because it went over one of its limits: counted
// by that limit and logged with the client address.
void connection_closed(ClosedBy limit, std::string_view client);

// A listener that cannot accept for a while (out of descriptors or memory).
void accept_failed(std::string_view listener, std::string_view error);

// The first shutdown signal; the process then drains and exits.
void shutdown_begun(int signal_number);

std::string_view refusal_name(RefusedUpgrade why);
std::string_view limit_name(ClosedBy limit);

}  // namespace qv::base
