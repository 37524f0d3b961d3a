// A connection's rate windows, counts and keep-alive schedule handed to a new
// process: every later verdict is the one the old loop would have given.
#include "limits/loop_state_image.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace qv::limits {
namespace {

using std::chrono::milliseconds;

// Checks that a connection's loop state and keep-alive schedule survive being written to an image
// and read back in a new process. image_of encodes a LoopState with its TickSchedule. hand_over
// encodes a loop, decodes it, requires every byte to be consumed and re-encodes the result to the
// same bytes. The randomized test feeds the original and the restored loop identical events and
// times and requires identical verdicts. The second test shows the reader refusing values no
// running loop can reach, truncated images, a bad flag byte and an unknown format number.
std::string image_of(const LoopState& loop, const TickSchedule& ticks) {
  base::ImageWriter out;
  write_loop_state(out, loop, ticks);
  return out.take();
}

struct Loop {
  LoopState state;
  TickSchedule ticks;
};

// Re-encoding the decoded loop and comparing bytes shows that reading loses or changes nothing
// that was written.
Loop hand_over(const Loop& from) {
  const std::string image = image_of(from.state, from.ticks);
  base::ImageReader in(image);
  auto [state, ticks] = read_loop_state(in, base::kImageFormat);
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(image_of(state, ticks), image);
  return {state, ticks};
}

// One browser event, applied to a loop; its verdicts as a number to compare, and
// whether the connection ends.
struct Step {
  // Selects the event: 0 is a control message, 1 a binary message, 2 a frame, 3 an error, 4 a
  // keep-alive tick, and any other value a registration.
  int kind;
  // The fragment count for a frame event; for a control event its value modulo 3 picks ordinary,
  // voice or voice configuration.
  std::size_t fragments;
  // Read only by the tick event, as tick_verdict's seat arguments.
  bool has_seat, seat_owned;
};

// Each event's verdict becomes one int, offset by 10 for frames, 20 for errors, 30 when no tick is
// due, 40 for a tick verdict and 50 for a registration. It is paired with whether that verdict
// ends the connection.
std::pair<int, bool> apply(Loop& loop, const Step& s, Instant now) {
  switch (s.kind) {
    case 0: {
      note_received(loop.state, now);
      const auto kind = std::array{CommandClass::ordinary, CommandClass::voice, CommandClass::voice_config}[s.fragments % 3];
      const auto v = admit_control(loop.state, kind, now);
      return {int(v), v == ControlVerdict::close};
    }
    case 1: {
      note_received(loop.state, now);
      const bool ok = admit_binary(loop.state);
      return {ok, !ok};
    }
    case 2: {
      const auto v = admit_frame(loop.state, now, s.fragments);
      return {10 + int(v), v != FrameVerdict::keep};
    }
    case 3: {
      const auto v = count_error(loop.state);
      return {20 + int(v), v == ErrorVerdict::close};
    }
    case 4: {
      // The keep-alive tick: due or not, and its verdict when due.
      if (!loop.ticks.due(now)) return {30, false};
      loop.ticks.advance();
      const auto v = tick_verdict(loop.state, now, s.has_seat, s.seat_owned);
      return {40 + int(v), v != TickVerdict::keep};
    }
    default:
      loop.state.registered = true;  // a `presence` went through
      return {50, false};
  }
}

TEST(LoopStateImage, EveryLaterVerdictIsTheOldLoopsOwn) {
  int handed_over = 0, steps_after = 0;
  // There are 200 seeded runs of up to 400 events each, and a run stops at the first event that
  // ends the connection. Before the hand-over, each step has a 1 in 50 chance of handing over,
  // after which both loops receive every event.
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    ManualClock clock;
    Loop original{LoopState(clock.now()), TickSchedule(clock.now())};
    std::optional<Loop> restored;
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
      if (!restored && rng() % 50 == 0) {
        restored = hand_over(original);
        ++handed_over;
      }
      const int roll = int(rng() % 100);
      // About 35% control messages, 30% binary, 20% frames, 3% errors, 10% ticks and 2%
      // registrations.
      const int kind = roll < 35 ? 0 : roll < 65 ? 1 : roll < 85 ? 2 : roll < 88 ? 3 : roll < 98 ? 4 : 5;
      // One frame in a hundred carries one piece more than kFragmentsPerMessage; the rest carry 0
      // to 7.
      const std::size_t fragments = rng() % 100 == 0 ? kFragmentsPerMessage + 1 : rng() % 8;
      const Step step{kind, fragments, rng() % 2 == 0, rng() % 8 != 0};
      const auto [verdict, closes] = apply(original, step, clock.now());
      if (restored) {
        const auto [again, closes_again] = apply(*restored, step, clock.now());
        ASSERT_EQ(verdict, again) << "step " << i;
        // The next tick time is compared as well, since a drifted schedule would otherwise show
        // only on some later tick.
        ASSERT_EQ(restored->ticks.next(), original.ticks.next());
        ++steps_after;
      }
      ended = closes;
      // Bursts well inside a window, and now and then a pause past a limit.
      const int pause = int(rng() % 100);
      // Nine pauses in ten are under 5 ms, most of the rest are up to 2 s, and one in a hundred is
      // 46 s, past the 45 s silence limit.
      clock.advance(pause < 90 ? milliseconds(rng() % 5) : pause < 99 ? milliseconds(rng() % 2000) : seconds(46));
    }
  }
  // The schedules must reach the hand-over often, and go on long after it.
  EXPECT_GT(handed_over, 100);
  EXPECT_GT(steps_after, 10000);
}

TEST(LoopStateImage, CountsAndInstantsNoLoopReachesAreRefused) {
  const ManualClock clock;
  const Instant t = clock.now();
  struct Case {
    const char* name;
    std::function<void(LoopState&, Instant& next_tick)> spoil;
    bool accepted;
  };
  const Case cases[] = {
      {"sound", [](LoopState&, Instant&) {}, true},
      {"counts one past their limits, on the message that ends the connection",
       [](LoopState& l, Instant&) {
         l.control_count = kControlPerWindow + 1;
         l.binary_count = kBinaryPerWindow + 1;
         l.voice_count = kVoicePerWindow + 1;
         l.frame_count = kFramesPerWindow + 1;
         l.error_count = kErrorsBeforeClose;
       },
       true},
      {"negative count", [](LoopState& l, Instant&) { l.control_count = -1; }, false},
      {"control count past its limit", [](LoopState& l, Instant&) { l.control_count = kControlPerWindow + 2; }, false},
      {"binary count past its limit", [](LoopState& l, Instant&) { l.binary_count = kBinaryPerWindow + 2; }, false},
      {"voice count past its limit", [](LoopState& l, Instant&) { l.voice_count = kVoicePerWindow + 2; }, false},
      {"frame count past its limit", [](LoopState& l, Instant&) { l.frame_count = kFramesPerWindow + 2; }, false},
      {"errors past the closing one", [](LoopState& l, Instant&) { l.error_count = kErrorsBeforeClose + 1; }, false},
      {"heard from before it opened",
       [](LoopState& l, Instant&) { l.last_received = l.window_start = l.connected_at - milliseconds(1); }, false},
      {"a window after the last message", [](LoopState& l, Instant&) { l.window_start += milliseconds(1); }, false},
      {"a frame window before it opened",
       [](LoopState& l, Instant&) { l.frame_window_start = l.connected_at - milliseconds(1); }, false},
      {"a voice configuration before it opened",
       [](LoopState& l, Instant&) { l.last_voice_config = l.connected_at - milliseconds(1); }, false},
      {"a tick before it opened", [](LoopState& l, Instant& next) { next = l.connected_at - milliseconds(1); }, false},
  };
  for (const Case& c : cases) {
    // Every case starts from a consistent loop: connected at t, voice configuration at 1 s, frame
    // window at 2 s, last message and window start at 3 s, next tick at 15 s. One field is then
    // spoiled. A count one past its limit is accepted because a loop reaches it on the message
    // that closes the connection. Two past, a negative count, errors beyond the closing one, any
    // instant before the connection opened, or a window starting after the last message are all
    // refused.
    LoopState loop(t);
    loop.last_received = loop.window_start = t + seconds(3);
    loop.frame_window_start = t + seconds(2);
    loop.last_voice_config = t + seconds(1);
    Instant next_tick = t + seconds(15);
    c.spoil(loop, next_tick);
    const std::string image = image_of(loop, TickSchedule(next_tick));
    base::ImageReader in(image);
    if (c.accepted) {
      EXPECT_NO_THROW(read_loop_state(in, base::kImageFormat)) << c.name;
    } else {
      EXPECT_THROW(read_loop_state(in, base::kImageFormat), base::ImageError) << c.name;
    }
  }

  const std::string sound = image_of(LoopState(t), TickSchedule(t));
  // Every proper prefix of a sound image, from empty up to one byte short, is refused.
  for (std::size_t n = 0; n < sound.size(); ++n) {
    const std::string cut = sound.substr(0, n);
    base::ImageReader in(cut);
    EXPECT_THROW(read_loop_state(in, base::kImageFormat), base::ImageError) << n;
  }
  std::string bad_flag = sound;
  // A flag byte of 2 is refused rather than read as true.
  bad_flag[bad_flag.size() - 9] = 2;  // registered, before the next tick's 8 bytes
  base::ImageReader flag_in(bad_flag);
  EXPECT_THROW(read_loop_state(flag_in, base::kImageFormat), base::ImageError);
  base::ImageReader later(sound);
  // The same sound bytes are refused when read as a format number one past kImageFormat.
  EXPECT_THROW(read_loop_state(later, base::kImageFormat + 1), base::ImageError);
}

}  // namespace
}  // namespace qv::limits
