/*
 * Implements the per-connection verdicts over LoopState. note_received opens a fresh window for
 * the control, binary and voice counts, and admit_frame keeps a frame window of its own. Each
 * admit function first increments its count and then compares it with the limit, so the message
 * that first exceeds a limit is the one that closes.
 */
#include "limits/connection_limits.hpp"

#include <limits>
#include <variant>

namespace qv::limits {

bool registers_connection(const wire::Command& command) {
  return std::holds_alternative<wire::cmd::Presence>(command) ||
         std::holds_alternative<wire::cmd::QuickQueue>(command);
}

void note_received(LoopState& loop, Instant now) {
  loop.last_received = now;
  // Windows are not aligned to clock seconds: a new one starts at the first message a second or
  // more after the last start.
  if (now - loop.window_start >= kRateWindow) {
    loop.window_start = now;
    loop.control_count = 0;
    loop.binary_count = 0;
    loop.voice_count = 0;
  }
}

ControlVerdict admit_control(LoopState& loop, CommandClass kind, Instant now) {
  if (kind == CommandClass::voice_config) {
    // A page re-asks for its voice configuration on every render; one answer per
    // five seconds is plenty, and the repeats are not worth an error or a count.
    if (loop.last_voice_config &&
        whole_seconds_between(*loop.last_voice_config, now) < kVoiceConfigSpacing.count())
      return ControlVerdict::drop;
    loop.last_voice_config = now;
  }
  if (kind == CommandClass::ordinary) {
    ++loop.control_count;
    return loop.control_count > kControlPerWindow ? ControlVerdict::close : ControlVerdict::dispatch;
  }
  // Every class other than ordinary counts against the voice budget, voice_config included.
  ++loop.voice_count;
  return loop.voice_count > kVoicePerWindow ? ControlVerdict::close : ControlVerdict::dispatch;
}

FrameVerdict admit_frame(LoopState& loop, Instant now, std::size_t fragments) {
  if (now - loop.frame_window_start >= kRateWindow) {
    loop.frame_window_start = now;
    loop.frame_count = 0;
  }
  ++loop.frame_count;
  // The frame is counted before the checks, so a frame over the piece limit still uses budget.
  if (fragments > kFragmentsPerMessage) return FrameVerdict::too_many_pieces;
  if (loop.frame_count > kFramesPerWindow) return FrameVerdict::over_budget;
  return FrameVerdict::keep;
}

bool admit_binary(LoopState& loop) {
  ++loop.binary_count;
  return loop.binary_count <= kBinaryPerWindow;
}

ErrorVerdict count_error(LoopState& loop) {
  // Saturating at 255 keeps the uint8 from wrapping back to 0.
  if (loop.error_count < std::numeric_limits<std::uint8_t>::max()) ++loop.error_count;
  return loop.error_count >= kErrorsBeforeClose ? ErrorVerdict::close : ErrorVerdict::send;
}

TickVerdict tick_verdict(const LoopState& loop, Instant now, bool has_seat, bool seat_owned) {
  // An idle connection is reported as idle even when another verdict also holds.
  if (now - loop.last_received > kIdleLimit) return TickVerdict::idle;
  if (!loop.registered && !has_seat && now - loop.connected_at > kUnregisteredLimit)
    return TickVerdict::unregistered;
  if (has_seat && !seat_owned) return TickVerdict::seat_lost;
  return TickVerdict::keep;
}

}  // namespace qv::limits
