// Placeholder until quick matchmaking is built; the community relay flag refuses
// `quick_queue` before it gets here.
#include "transport/quick_match.hpp"

namespace qv::transport {

lobby::Result handle_quick_queue(lobby::RelayState&, lobby::Seat&, const ConnHandle&, wire::cmd::QuickQueue&) {
  return "Quick matchmaking is unavailable on community relays";
}
void run_matchmaker(lobby::RelayState&) {}

}  // namespace qv::transport
