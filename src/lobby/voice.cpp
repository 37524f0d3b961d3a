// Placeholder until voice signalling is built; the community relay flag refuses
// both commands before they get here.
#include "lobby/voice.hpp"

namespace qv::lobby {

Result handle_voice_config(RelayState&, Seat&, const ConnHandle&) { return "Voice is disabled on community relays"; }
Result handle_voice(RelayState&, Seat&, const ConnHandle&, const wire::cmd::Voice&) {
  return "Voice is disabled on community relays";
}

}  // namespace qv::lobby
