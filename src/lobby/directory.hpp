#pragma once
// Finding rooms without sitting in one: look-up by code and the public list.
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::lobby {

Result handle_lookup(RelayState& state, const ConnHandle& caller, const wire::cmd::Lookup& c);
Result handle_list(RelayState& state, const ConnHandle& caller, const wire::cmd::List& c);

}  // namespace qv::lobby
