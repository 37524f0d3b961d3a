#pragma once
// The decisions of one connection's loop, apart from the socket: is this tick
// fatal, is this message over the rate, does this error close the connection.
// Plain state and an instant in, a verdict out, so every limit is tested with a
// manual clock; the socket code only acts on the verdicts.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "wire/command.hpp"

namespace qv::limits {

inline constexpr auto kKeepAlivePeriod = seconds(15);
// A browser answers our pings, so 45 s of silence means it is gone.
inline constexpr auto kIdleLimit = seconds(45);
// A page that neither registers nor takes a seat has no business holding a permit.
inline constexpr auto kUnregisteredLimit = seconds(30);
inline constexpr auto kWriteLimit = seconds(5);
inline constexpr auto kCloseLimit = seconds(1);
inline constexpr auto kVoiceConfigSpacing = seconds(5);
inline constexpr auto kRateWindow = seconds(1);

inline constexpr std::size_t kMaxMessageBytes = 16384;
inline constexpr std::size_t kMaxControlBytes = 14000;
inline constexpr std::int32_t kControlPerWindow = 30;
inline constexpr std::int32_t kVoicePerWindow = 100;
inline constexpr std::int32_t kBinaryPerWindow = 1024;
// Every frame a browser sends costs the relay work, whatever its kind, so all of
// them (data, continuation, Ping, Pong) share one budget per window, and one
// message may come in only so many pieces. Both sit far above what a browser
// sends: at most ~1 200 messages a second, each in one frame.
inline constexpr std::int32_t kFramesPerWindow = 4096;
inline constexpr std::size_t kFragmentsPerMessage = 64;
// The twelfth error ends the connection instead of being reported.
inline constexpr std::uint8_t kErrorsBeforeClose = 12;

// How a control message counts against the rate window (its row of the catalogue).
using CommandClass = wire::CommandRate;
inline CommandClass classify(const wire::Command& command) { return wire::command_rate(command.index()); }
// A successful `presence` or `quick_queue` registers the connection.
bool registers_connection(const wire::Command& command);

// Counters and instants of one connection, owned by its task alone.
struct LoopState {
  explicit LoopState(Instant now)
      : connected_at(now), last_received(now), window_start(now), frame_window_start(now) {}

  Instant connected_at;
  Instant last_received;
  Instant window_start;
  std::int32_t control_count = 0;
  std::int32_t binary_count = 0;
  std::int32_t voice_count = 0;
  std::uint8_t error_count = 0;  // saturates at 255, never reset
  Instant frame_window_start;
  std::int32_t frame_count = 0;
  std::optional<Instant> last_voice_config;
  bool registered = false;
};

// Every message read from the browser, Ping and Pong included: it is alive, and
// a new rate window starts once a whole second has passed.
void note_received(LoopState& loop, Instant now);

enum class ControlVerdict {
  dispatch,  // within the limits: hand it to the dispatcher
  drop,      // a repeated voice_config: ignored without any event
  close,     // over the rate: the connection ends
};
ControlVerdict admit_control(LoopState& loop, CommandClass kind, Instant now);

enum class FrameVerdict {
  keep,
  too_many_pieces,  // the message being assembled has more than 64: closed as too big (1009)
  over_budget,      // more than 4096 frames in the window: closed as a policy violation (1008)
};
// Counts one frame read from the browser; `fragments` is how many pieces the
// message being assembled has so far.
FrameVerdict admit_frame(LoopState& loop, Instant now, std::size_t fragments);

// False when this binary message is over the rate and the connection ends.
bool admit_binary(LoopState& loop);

// A control text this long is refused before it is parsed.
inline bool control_text_too_large(std::size_t bytes) { return bytes > kMaxControlBytes; }

enum class ErrorVerdict { send, close };
// Counts one error of this connection: send its event, or end the connection.
ErrorVerdict count_error(LoopState& loop);

enum class TickVerdict { keep, idle, unregistered, seat_lost };
// The keep-alive tick after the seat binding was recomputed: `has_seat` tells
// whether the connection owns a seat, `seat_owned` whether that seat is still
// connected, owned by this connection and its match is not too old.
TickVerdict tick_verdict(const LoopState& loop, Instant now, bool has_seat, bool seat_owned);

// The keep-alive schedule: due at once, then every 15 s. Ticks missed while the
// task was busy come due one after another, as a burst.
class TickSchedule {
 public:
  explicit TickSchedule(Instant start) : next_(start) {}
  bool due(Instant now) const { return now >= next_; }
  void advance() { next_ += kKeepAlivePeriod; }
  Instant next() const { return next_; }

 private:
  Instant next_;
};

}  // namespace qv::limits
