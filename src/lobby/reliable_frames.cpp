// Incoming reliable frames: order checks on the sender's own stream, then one
// numbered frame per receiver, kept until that receiver acknowledges it.
#include "lobby/reliable_frames.hpp"

#include "base/relay_counters.hpp"
#include "lobby/broadcast.hpp"
#include "lobby/resume.hpp"
#include "reliable/byte_order.hpp"
#include "reliable/small_ids.hpp"
#include "reliable/stream.hpp"
#include "wire/events.hpp"

namespace qv::lobby {
namespace {

bool is_target(std::uint16_t id, std::uint16_t sender, std::uint16_t recipient) {
  return id != sender && (recipient == kEveryone || id == recipient);
}

void send_ack(const ConnHandle& to, std::uint32_t sent, std::uint32_t probe) {
  // The browser learns the same from the next acknowledgement, so a refusal is
  // not worth failing for.
  queue_message(to, Message::text(make_payload(wire::event_transport_ack(probe, sent))));
}

}  // namespace

lobby::Result handle_reliable_frame(lobby::RelayState& state, const std::string& room_code,
                                    lobby::Room& room, std::uint16_t sender_id,
                                    std::span<const std::uint8_t> bytes) {
  const std::uint16_t recipient = reliable::get_u16(bytes.data() + 1);
  const std::uint32_t number = reliable::get_u32(bytes.data() + 3);
  const std::uint32_t ack = reliable::get_u32(bytes.data() + 7);
  const auto payload = bytes.subspan(kIncomingHeader);

  if (room.phase != lobby::Phase::playing) return "No active match";
  if (recipient == sender_id) return "Unknown recipient";
  // A frame for a player who left is numbered and dropped, so the sender's stream
  // goes on without a hole.
  if (recipient != kEveryone && !room.players.contains(recipient) && !room.departed.contains(recipient))
    return "Unknown recipient";

  lobby::PlayerRecord& sender = room.players.at(sender_id);
  if (!sender.reliable) return "Reliable transport not negotiated";
  reliable::TransportState& own = sender.transport;
  if (auto error = reliable::acknowledge(own, ack, false)) return error;

  if (number <= own.received) {
    send_ack(sender.owner, own.received, 0);
    return lobby::kOk;
  }
  if (std::uint64_t(number) > std::uint64_t(own.received) + 1) {
    reliable::gap_notice(own, sender.owner, own.received + 1, false, state.now());
    return lobby::kOk;
  }

  // Every receiver must be able to take the frame before any gets it: a frame is
  // either accepted for all its receivers (and the sender's number advances) or
  // for none, so no receiver is left with a hole the sender will never fill.
  for (const auto& [id, player] : room.players) {
    if (!is_target(id, sender_id, recipient) || !player.reliable) continue;
    if (reliable::replay_full(player.transport)) {
      reliable::gap_notice(own, sender.owner, number, true, state.now());
      return lobby::kOk;
    }
  }
  for (const auto& [id, player] : room.players) {
    if (!is_target(id, sender_id, recipient)) continue;
    if (!player.reliable) return "Mixed transport versions; reload multiplayer";
    if (reliable::numbers_exhausted(player.transport)) return "Transport replay capacity reached";
  }

  own.received = number;
  base::relay_counters().packet_in(base::Transport::reliable, bytes.size());
  reliable::SmallIds refused;
  for (auto& [id, player] : room.players) {
    if (!is_target(id, sender_id, recipient)) continue;
    if (auto error = reliable::append(player.transport, sender_id, payload)) return error;  // checked above
    // A disconnected receiver keeps the frame in its buffer until it resumes.
    if (!reliable::pump(player.transport, player.owner, player.disconnected_at.has_value())) refused.push(id);
  }
  // The acknowledgement carried by this frame may have opened the sender's window.
  if (!reliable::pump(own, sender.owner, false)) refused.push(sender_id);

  // A receiver that cannot keep up is treated as if its socket dropped: it stays in
  // the match with its frames buffered and resumes on a new connection. The others
  // learn it at once from one room update, which starts their reconnect countdown.
  if (!refused.empty()) {
    refused.for_each([&](std::uint16_t id) {
      base::relay_counters().receivers_dropped.add();
      lobby::connection_lost(state, room_code, id);
    });
    lobby::broadcast_room(state, room_code);
  }
  return lobby::kOk;
}

}  // namespace qv::lobby
