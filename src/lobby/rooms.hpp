/*
 * Declares the seat handlers; each takes the whole relay state, the caller's seat binding and
 * connection, and returns kOk or one literal error text.
 */
#pragma once
// Taking, changing and leaving seats: create, join, publish, rename, leave.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

// Create and join receive their command mutable, unlike publish and rename.
Result handle_create(RelayState& state, Seat& seat, const ConnHandle& caller, wire::cmd::Create& c);
Result handle_join(RelayState& state, Seat& seat, const ConnHandle& caller, wire::cmd::Join& c);
Result handle_publish(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Publish& c);
Result handle_rename(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Rename& c);
Result handle_leave(RelayState& state, Seat& seat, const ConnHandle& caller);

}  // namespace qv::lobby
