// Placeholder until lobby and mission chat are built.
#include "lobby/chat.hpp"

namespace qv::lobby {

Result handle_chat(RelayState&, Seat&, const ConnHandle&, const wire::cmd::Chat&) { return "Join a room first"; }
Result handle_mission_chat(RelayState&, const ConnHandle&, const wire::cmd::MissionChat&) {
  return "Start a single-player mission before chatting";
}

}  // namespace qv::lobby
