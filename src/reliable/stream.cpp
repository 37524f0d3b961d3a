#include "reliable/stream.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "base/relay_counters.hpp"
#include "reliable/byte_order.hpp"
#include "wire/events.hpp"

namespace qv::reliable {

Error append(TransportState& s, std::uint16_t sender, std::span<const std::uint8_t> payload) {
  if (replay_full(s) || numbers_exhausted(s)) return "Transport replay capacity reached";
  const std::uint32_t number = s.last_assigned + 1;

  // Built once here and never touched again: a resend after a reconnection is the
  // same bytes, acknowledgement field included.
  auto frame = std::make_shared<PayloadText>(std::string(kFrameHeader + payload.size(), '\0'));
  auto* out = reinterpret_cast<std::uint8_t*>(frame->data());
  out[0] = kFrameKind;
  put_u16(out + 1, sender);
  put_u32(out + 3, number);
  put_u32(out + 7, s.received);
  if (!payload.empty()) std::memcpy(out + kFrameHeader, payload.data(), payload.size());

  s.replay.emplace_back(number, std::move(frame));
  s.last_assigned = number;
  return std::nullopt;
}

Error acknowledge(TransportState& s, std::uint32_t n, bool replay) {
  // A resumed browser claiming less than it confirmed before has lost frames the
  // relay already dropped; they cannot be sent again.
  if (replay && n < s.acknowledged) return "Transport history differs from resumed browser";
  if (n > s.transmitted) return "Invalid transport acknowledgement";
  if (n > s.acknowledged) {
    s.acknowledged = n;
    while (!s.replay.empty() && s.replay.front().first <= n) s.replay.pop_front();
  }
  // The new connection holds nothing beyond n: start sending again from there.
  if (replay) s.transmitted = n;
  return std::nullopt;
}

bool pump(TransportState& s, const ConnHandle& owner, bool disconnected) {
  if (disconnected || s.replay.empty()) return true;
  // The buffer holds consecutive numbers, so the first frame not yet transmitted
  // is found by its distance from the front instead of a walk.
  const std::uint32_t front = s.replay.front().first;
  std::size_t index = s.transmitted >= front ? std::size_t(s.transmitted - front) + 1 : 0;
  for (; index < s.replay.size(); ++index) {
    const std::uint32_t outstanding = s.transmitted > s.acknowledged ? s.transmitted - s.acknowledged : 0;
    if (outstanding >= kWindow) return true;
    const auto& [number, frame] = s.replay[index];
    // The stored buffer itself is queued: every send of a frame is the same bytes.
    if (!queue_message(owner, Message::binary(frame))) return false;
    s.transmitted = number;
    auto& counters = base::relay_counters();
    counters.packet_out(base::Transport::reliable, frame->size());
    if (number <= s.most_transmitted)
      counters.frames_replayed.add();
    else
      s.most_transmitted = number;
  }
  return true;
}

void gap_notice(TransportState& s, const ConnHandle& owner, std::uint32_t expected, bool wait, Instant now) {
  if (s.last_gap_at && s.last_gap_expected == expected && now - *s.last_gap_at < kGapNoticeInterval) return;
  s.last_gap_expected = expected;
  s.last_gap_at = now;
  if (queue_message(owner, Message::text(make_payload(wire::event_transport_gap(expected, wait)))))
    base::relay_counters().gap_notices.add();
}

}  // namespace qv::reliable
