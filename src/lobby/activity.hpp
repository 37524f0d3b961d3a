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

// At most one status push a second: the status is built once and queued to every
// connection in the presence table at once when none went out in the last second;
// otherwise one push of the latest summary is deferred to the end of that second
// and the shell is asked to call `send_deferred_status` then. Refusals are ignored.
inline constexpr Duration kStatusPushInterval = std::chrono::seconds(1);
void notify_activity(RelayState& state);

// Sends the owed push once its second has ended; nothing otherwise. The sweep calls
// it, so a late timer holds nothing back.
void send_deferred_status(RelayState& state);

// The shell's timer asked for by `wake_after` has fired: sends the owed push, or
// asks for the rest of the second when woken early.
void status_push_timer_fired(RelayState& state);

// A relay taken over from another process: the push that one still owed goes out
// now when its second is over, or the shell is asked to wake the relay for it when
// the second ends, as if the pacing had never stopped.
void resume_status_push(RelayState& state);

}  // namespace qv::lobby
