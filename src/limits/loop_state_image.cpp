/*
 * Serializes one connection's LoopState and TickSchedule as a fixed sequence of fields and reads
 * them back in the same order. Images whose values the loop could not have produced are rejected.
 * The reader must take fields exactly as write_loop_state emits them: three instants, three
 * counts, the error byte, the frame window and count, the optional voice-config instant, the
 * registered flag and the next tick.
 */
#include "limits/loop_state_image.hpp"

namespace qv::limits {

namespace {

// A count goes one past its limit on the message that ends the connection.
std::int32_t window_count(base::ImageReader& in, std::int32_t limit) {
  const auto n = static_cast<std::int32_t>(in.u32());
  // limit+1 is the most a count can reach, since the connection closes on that message:
  // control_count may be 0 to 31. A u32 of 2^31 or more casts to a negative value and fails.
  if (n < 0 || n > limit + 1) throw base::ImageError("a rate count is out of range");
  return n;
}

// Everything the loop notes happens while the connection is open.
Instant since_connected(base::ImageReader& in, Instant connected_at) {
  const Instant t = in.instant();
  if (t < connected_at) throw base::ImageError("a connection noted something before it opened");
  return t;
}

}  // namespace

void write_loop_state(base::ImageWriter& out, const LoopState& loop, const TickSchedule& ticks) {
  out.instant(loop.connected_at);
  out.instant(loop.last_received);
  out.instant(loop.window_start);
  out.u32(static_cast<std::uint32_t>(loop.control_count));
  out.u32(static_cast<std::uint32_t>(loop.binary_count));
  out.u32(static_cast<std::uint32_t>(loop.voice_count));
  out.u8(loop.error_count);
  out.instant(loop.frame_window_start);
  out.u32(static_cast<std::uint32_t>(loop.frame_count));
  out.optional_instant(loop.last_voice_config);
  out.boolean(loop.registered);
  out.instant(ticks.next());
}

std::pair<LoopState, TickSchedule> read_loop_state(base::ImageReader& in, std::uint32_t format) {
  base::check_image_format(format);
  // The constructor sets every instant to connected_at, and the reads below overwrite them in
  // stream order.
  LoopState loop(in.instant());
  loop.last_received = since_connected(in, loop.connected_at);
  loop.window_start = since_connected(in, loop.connected_at);
  // A window starts with a message received, and nothing was received after the last one.
  if (loop.window_start > loop.last_received) throw base::ImageError("a rate window starts after the last message");
  loop.control_count = window_count(in, kControlPerWindow);
  loop.binary_count = window_count(in, kBinaryPerWindow);
  loop.voice_count = window_count(in, kVoicePerWindow);
  loop.error_count = in.u8();
  // Exactly 12 is allowed, since that count is the one that closes.
  if (loop.error_count > kErrorsBeforeClose) throw base::ImageError("more errors than end a connection");
  loop.frame_window_start = since_connected(in, loop.connected_at);
  loop.frame_count = window_count(in, kFramesPerWindow);
  if (in.boolean()) loop.last_voice_config = since_connected(in, loop.connected_at);
  loop.registered = in.boolean();
  TickSchedule ticks(since_connected(in, loop.connected_at));
  return {loop, ticks};
}

}  // namespace qv::limits
