#pragma once
// Lost connections, the reconnect window and `resume`.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

// Keeps (or, in a quick-match lobby, removes) the seat of a lost connection. With
// `required_owner`, nothing happens unless that handle still owns the seat. Does not
// broadcast: its callers do.
void connection_lost(RelayState& state, std::string_view room_code, std::uint16_t player,
                     const ConnHandle* required_owner = nullptr);

Result handle_resume(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Resume& c);

// Removes seats whose reconnect window has passed (step 4 of the sweep).
void expire_disconnected(RelayState& state);

// Remaining reconnect time of a disconnected player in whole milliseconds, never
// below 0; nothing while connected.
std::optional<std::uint64_t> reconnect_remaining_ms(const Room& room, const PlayerRecord& player, Instant now);

}  // namespace qv::lobby
