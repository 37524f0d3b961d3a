// The packet path of a running match. It runs under the state lock for every
// Binary message, so it does only in-memory work: one outgoing buffer per plain
// packet, shared by every receiver's queue, and no JSON.
#include "lobby/packet_relay.hpp"

#include <memory>
#include <string>

#include "base/relay_counters.hpp"
#include "lobby/broadcast.hpp"
#include "lobby/reliable_frames.hpp"
#include "lobby/resume.hpp"
#include "lobby/seat_lookup.hpp"
#include "reliable/byte_order.hpp"
#include "reliable/small_ids.hpp"

namespace qv::lobby {
namespace {

lobby::Result relay_plain(lobby::RelayState& state, const std::string& room_code, lobby::Room& room,
                          std::uint16_t sender, std::span<const std::uint8_t> bytes) {
  if (room.phase != lobby::Phase::playing) return "No active match";
  for (const auto& [id, player] : room.players)
    if (player.reliable) return "Reliable transport is required for this match";

  const std::uint16_t recipient = reliable::get_u16(bytes.data() + 1);
  // The game may still address a player who just left; that is not the sender's
  // mistake, so the packet is dropped quietly.
  if (room.departed.contains(recipient)) return lobby::kOk;
  if (recipient == sender) return "Unknown recipient";
  if (recipient != kEveryone && !room.players.contains(recipient)) return "Unknown recipient";

  // Receivers learn who sent the packet and never whether it was addressed to them
  // alone: the recipient field becomes the sender's id.
  auto out = std::make_shared<PayloadText>(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  reliable::put_u16(reinterpret_cast<std::uint8_t*>(out->data()) + 1, sender);
  const Payload shared = std::move(out);

  auto& counters = base::relay_counters();
  counters.packet_in(base::Transport::plain, bytes.size());
  reliable::SmallIds refused;
  std::size_t delivered = 0;
  for (const auto& [id, player] : room.players) {
    if (id == sender || player.disconnected_at) continue;
    if (recipient != kEveryone && id != recipient) continue;
    if (queue_message(player.owner, Message::binary(shared)))
      ++delivered;
    else
      refused.push(id);
  }
  // Counted once per packet, not per receiver: each count is an atomic add.
  if (delivered > 0) counters.packets_out_plain(delivered, bytes.size());
  if (refused.empty()) return lobby::kOk;
  refused.for_each([&](std::uint16_t) { counters.receivers_dropped.add(); });

  // A receiver that cannot keep up must not hold up the sender: it is treated as
  // if its socket dropped and resumes on a new connection.
  refused.for_each([&](std::uint16_t id) { lobby::connection_lost(state, room_code, id); });
  lobby::broadcast_room(state, room_code);
  return lobby::kOk;
}

}  // namespace

lobby::Result handle_binary(lobby::RelayState& state, lobby::Seat& seat, const ConnHandle& caller,
                            std::span<const std::uint8_t> bytes) {
  const SeatLookup found = look_up_seat(state, seat, caller);
  if (!found.live()) return kNotOwner;
  lobby::Room& room = *found.room;

  if (bytes.empty()) return "Invalid packet envelope";
  if (bytes[0] == kReliableKind) {
    if (bytes.size() < kIncomingMin || bytes.size() > kIncomingMax)
      return "Invalid reliable envelope";
    return handle_reliable_frame(state, seat->room, room, seat->player, bytes);
  }
  if (bytes.size() < kPlainMin || bytes.size() > kPlainMax || bytes[0] != kPlainKind)
    return "Invalid packet envelope";
  return relay_plain(state, seat->room, room, seat->player, bytes);
}

}  // namespace qv::lobby
