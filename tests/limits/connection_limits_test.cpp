// The verdicts of the connection loop, driven by a manual clock.
#include "limits/connection_limits.hpp"

#include <gtest/gtest.h>

namespace qv::limits {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Drives the per-connection rate limits with a ManualClock so that each time boundary can be hit
// exactly. LoopFixture holds one LoopState started at the clock's current instant. Its control and
// binary helpers call note_received before the admit check, the order the socket code uses; the
// Pong test shows that note_received by itself zeroes the control count once a second has passed.
// The tests cover the control, voice, voice-configuration, binary, frame and error budgets, the
// keep-alive tick verdicts and schedule, and how commands are classified.
struct LoopFixture : ::testing::Test {
  ManualClock clock;
  LoopState loop{clock.now()};

  // A browser message at the current time, as the socket code would see it.
  ControlVerdict control(CommandClass kind) {
    note_received(loop, clock.now());
    return admit_control(loop, kind, clock.now());
  }
  bool binary() {
    note_received(loop, clock.now());
    return admit_binary(loop);
  }
};

TEST_F(LoopFixture, ThirtyControlMessagesPassTheThirtyFirstCloses) {
  // Thirty messages 30 ms apart span 870 ms, and the thirty-first arrives at 900 ms, still inside
  // the first second, so it closes the connection.
  for (int i = 0; i < kControlPerWindow; ++i) {
    ASSERT_EQ(control(CommandClass::ordinary), ControlVerdict::dispatch) << i;
    clock.advance(milliseconds(30));
  }
  EXPECT_EQ(control(CommandClass::ordinary), ControlVerdict::close);
}

TEST_F(LoopFixture, WindowStartsAgainOnlyAfterAWholeSecond) {
  for (int i = 0; i < kControlPerWindow; ++i) control(CommandClass::ordinary);
  // 999 ms after the burst is short of a whole second since the window began, so the count of 30
  // still stands.
  clock.advance(milliseconds(999));
  EXPECT_EQ(control(CommandClass::ordinary), ControlVerdict::close) << "still the same window";

  // The loop is replaced with one that starts now, so the second half measures a full window from
  // a known start. Thirty messages arrive at one instant; exactly one second later thirty more
  // pass and the thirty-first closes.
  LoopState fresh{clock.now()};
  loop = fresh;
  for (int i = 0; i < kControlPerWindow; ++i) control(CommandClass::ordinary);
  clock.advance(seconds(1));
  for (int i = 0; i < kControlPerWindow; ++i)
    ASSERT_EQ(control(CommandClass::ordinary), ControlVerdict::dispatch) << "new window, message " << i;
  EXPECT_EQ(control(CommandClass::ordinary), ControlVerdict::close);
}

TEST_F(LoopFixture, PingsAndPongsAlsoStartANewWindow) {
  for (int i = 0; i < kControlPerWindow; ++i) control(CommandClass::ordinary);
  // Two seconds past the window start, a received frame of any kind zeroes the control count and
  // records its time, with no admit_control call.
  clock.advance(seconds(2));
  note_received(loop, clock.now());  // a Pong
  EXPECT_EQ(loop.control_count, 0);
  EXPECT_EQ(loop.last_received, clock.now());
}

TEST_F(LoopFixture, VoiceHasItsOwnHundredAndDoesNotUseTheControlCount) {
  // The hundred voice messages leave control_count at zero, and the thirty ordinary ones after
  // them still pass, so the two budgets are separate. The final voice message is the
  // hundred-and-first of the window and closes the connection.
  for (int i = 0; i < kVoicePerWindow; ++i)
    ASSERT_EQ(control(CommandClass::voice), ControlVerdict::dispatch) << i;
  EXPECT_EQ(loop.control_count, 0);
  for (int i = 0; i < kControlPerWindow; ++i)
    ASSERT_EQ(control(CommandClass::ordinary), ControlVerdict::dispatch) << i;
  EXPECT_EQ(control(CommandClass::voice), ControlVerdict::close);
}

TEST_F(LoopFixture, RepeatedVoiceConfigWithinFiveWholeSecondsIsDroppedUncounted) {
  struct Case { milliseconds after_previous_passed; ControlVerdict verdict; };
  const Case kCases[] = {
      {milliseconds(4000), ControlVerdict::drop},
      {milliseconds(4999), ControlVerdict::drop},  // 4 whole seconds
      {milliseconds(5000), ControlVerdict::dispatch},
      {milliseconds(9000), ControlVerdict::dispatch},
  };
  // Each case builds its own clock and state. The gap is compared in whole seconds: 4999 ms
  // truncates to 4 and is dropped, while 5000 ms is 5 and passes. The drop cases also check that
  // voice_count did not move.
  for (const auto& c : kCases) {
    ManualClock t;
    LoopState state{t.now()};
    ASSERT_EQ(admit_control(state, CommandClass::voice_config, t.now()), ControlVerdict::dispatch);
    t.advance(c.after_previous_passed);
    note_received(state, t.now());
    auto voice_before = state.voice_count;
    EXPECT_EQ(admit_control(state, CommandClass::voice_config, t.now()), c.verdict)
        << c.after_previous_passed.count() << " ms";
    if (c.verdict == ControlVerdict::drop) {
      EXPECT_EQ(state.voice_count, voice_before);
    }
  }
}

TEST_F(LoopFixture, DroppedVoiceConfigDoesNotMoveTheFiveSecondMark) {
  EXPECT_EQ(control(CommandClass::voice_config), ControlVerdict::dispatch);
  clock.advance(seconds(4));
  // The dropped message does not move the mark, so one second later the gap is still measured from
  // the first message and passes. Had the mark moved, the third message would be 1 s after it and
  // dropped.
  EXPECT_EQ(control(CommandClass::voice_config), ControlVerdict::drop);
  clock.advance(seconds(1));  // 5 s after the one that passed
  EXPECT_EQ(control(CommandClass::voice_config), ControlVerdict::dispatch);
}

TEST_F(LoopFixture, VoiceConfigCountsAsVoice) {
  control(CommandClass::voice_config);
  EXPECT_EQ(loop.voice_count, 1);
  EXPECT_EQ(loop.control_count, 0);
}

TEST_F(LoopFixture, BinaryLimitIs1024PerWindow) {
  // The 1025th binary message in the window is refused; one second later a new window admits
  // binary again.
  for (int i = 0; i < kBinaryPerWindow; ++i) ASSERT_TRUE(binary()) << i;
  EXPECT_FALSE(binary());
  clock.advance(seconds(1));
  EXPECT_TRUE(binary());
}

TEST_F(LoopFixture, EveryFrameCountsAgainstOneBudgetPerWindow) {
  struct Case {
    const char* what;
    int frames;            // frames in one window
    std::size_t pieces;    // fragments of the message in progress at the last frame
    FrameVerdict verdict;  // on the last frame
  };
  const Case cases[] = {
      {"a browser's busiest second", 1200, 0, FrameVerdict::keep},
      {"the whole budget", kFramesPerWindow, 0, FrameVerdict::keep},
      {"one frame over: a policy violation (1008)", kFramesPerWindow + 1, 0, FrameVerdict::over_budget},
      {"a message in 64 pieces", 64, kFragmentsPerMessage, FrameVerdict::keep},
      {"a message in 65 pieces: too big (1009)", 65, kFragmentsPerMessage + 1, FrameVerdict::too_many_pieces},
      {"too many pieces on the frame over the budget", kFramesPerWindow + 1, kFragmentsPerMessage + 1,
       FrameVerdict::too_many_pieces},
  };
  for (const auto& c : cases) {
    const Instant start = clock.now();
    LoopState fresh(start);
    FrameVerdict last = FrameVerdict::keep;
    // Timestamps cycle through start plus 0 to 899 ms, so every frame of a case falls in one
    // window, and only the last frame carries the fragment count. The last case shows the fragment
    // check winning over the budget on the same frame.
    for (int i = 0; i < c.frames; ++i)
      last = admit_frame(fresh, start + milliseconds(i % 900), i + 1 == c.frames ? c.pieces : 0);
    EXPECT_EQ(last, c.verdict) << c.what;
  }
  // A new window starts after a whole second.
  const Instant start = clock.now();
  LoopState loop_state(start);
  // The whole budget arrives at one instant. The frame at 999 ms is over budget, and the one at
  // exactly 1 s starts a new window and is kept.
  for (int i = 0; i < kFramesPerWindow; ++i) ASSERT_EQ(admit_frame(loop_state, start, 0), FrameVerdict::keep);
  EXPECT_EQ(admit_frame(loop_state, start + milliseconds(999), 0), FrameVerdict::over_budget);
  EXPECT_EQ(admit_frame(loop_state, start + std::chrono::seconds(1), 0), FrameVerdict::keep);
}

TEST_F(LoopFixture, ElevenErrorsAreSentTheTwelfthCloses) {
  // Error replies up to the eleventh are sent. From the twelfth on, every further error keeps
  // closing.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(count_error(loop), ErrorVerdict::send) << i;
  EXPECT_EQ(count_error(loop), ErrorVerdict::close);
  EXPECT_EQ(count_error(loop), ErrorVerdict::close);
}

TEST_F(LoopFixture, ErrorCountSaturates) {
  // From 254, two more errors end at 255 rather than wrapping, so a long run of errors cannot
  // bring the verdict back to send.
  loop.error_count = 254;
  count_error(loop);
  count_error(loop);
  EXPECT_EQ(loop.error_count, 255);
  EXPECT_EQ(count_error(loop), ErrorVerdict::close);
}

TEST(TickVerdict, IdleUnregisteredAndLostSeat) {
  struct Case {
    const char* name;
    nanoseconds since_connected;
    nanoseconds since_received;
    bool registered, has_seat, seat_owned;
    TickVerdict verdict;
  };
  const nanoseconds tiny(1);
  // Cases read as connection age, time since the last receipt, registered, has a seat, seat still
  // owned. Both timing limits are strict: exactly 45 s of silence or exactly 30 s unregistered
  // keeps the connection, and one nanosecond more does not. Idle applies even with a seat. A seat
  // exempts an unregistered connection from the 30 s limit, and a seat owned by another connection
  // gives seat_lost whether or not the connection registered.
  const Case kCases[] = {
      {"fresh", {}, {}, false, false, true, TickVerdict::keep},
      {"45 s exactly is alive", seconds(100), seconds(45), true, false, true, TickVerdict::keep},
      {"just past 45 s", seconds(100), seconds(45) + tiny, true, false, true, TickVerdict::idle},
      {"silent and seated", seconds(100), seconds(46), true, true, true, TickVerdict::idle},
      {"unregistered 30 s exactly", seconds(30), {}, false, false, true, TickVerdict::keep},
      {"unregistered past 30 s", seconds(30) + tiny, {}, false, false, true, TickVerdict::unregistered},
      {"registered past 30 s", seconds(31), {}, true, false, true, TickVerdict::keep},
      {"seated, never registered", seconds(31), {}, false, true, true, TickVerdict::keep},
      {"seat taken over", seconds(5), {}, true, true, false, TickVerdict::seat_lost},
      {"seat lost, unregistered", seconds(5), {}, false, true, false, TickVerdict::seat_lost},
  };
  for (const auto& c : kCases) {
    ManualClock clock;
    Instant now = clock.now();
    // The state is built with the connection instant, and then last_received and registered are
    // overwritten from the case.
    LoopState loop{now - c.since_connected};
    loop.last_received = now - c.since_received;
    loop.registered = c.registered;
    EXPECT_EQ(tick_verdict(loop, now, c.has_seat, c.seat_owned), c.verdict) << c.name;
  }
}

TEST(TickSchedule, FirstTickAtOnceThenEveryFifteenSecondsMissedOnesInABurst) {
  ManualClock clock;
  // A new schedule is due at its start instant. advance moves the due time one 15 s period past
  // the previous due time, not past now. After the tick at 15 s the next is due at 30 s; the clock
  // then jumps to 46 s, so 30 s and 45 s are both due and the loop runs twice before 60 s lies in
  // the future.
  TickSchedule ticks(clock.now());
  EXPECT_TRUE(ticks.due(clock.now()));
  ticks.advance();
  EXPECT_FALSE(ticks.due(clock.now()));
  clock.advance(seconds(15));
  EXPECT_TRUE(ticks.due(clock.now()));
  ticks.advance();
  clock.advance(seconds(31));  // two periods missed
  int burst = 0;
  while (ticks.due(clock.now())) {
    ticks.advance();
    ++burst;
  }
  EXPECT_EQ(burst, 2);
}

TEST(CommandClass, VoiceCommandsAndRegistration) {
  struct Case { wire::Command command; CommandClass kind; bool registers; };
  // Only presence and quick_queue register the connection. Voice and voice_config are the only
  // classes here other than ordinary.
  const Case kCases[] = {
      {wire::cmd::Status{}, CommandClass::ordinary, false},
      {wire::cmd::Capabilities{}, CommandClass::ordinary, false},
      {wire::cmd::Voice{}, CommandClass::voice, false},
      {wire::cmd::VoiceConfig{}, CommandClass::voice_config, false},
      {wire::cmd::Presence{"0123456789abcdef0123456789abcdef"}, CommandClass::ordinary, true},
      {wire::cmd::QuickQueue{}, CommandClass::ordinary, true},
      {wire::cmd::Join{}, CommandClass::ordinary, false},
  };
  for (const auto& c : kCases) {
    // The variant index identifies the failing command in the message.
    EXPECT_EQ(classify(c.command), c.kind) << c.command.index();
    EXPECT_EQ(registers_connection(c.command), c.registers) << c.command.index();
  }
}

TEST(ControlText, FourteenThousandBytesAreParsedOneMoreIsTooLarge) {
  // 14000 bytes is the largest control text that is still parsed.
  EXPECT_FALSE(control_text_too_large(14000));
  EXPECT_TRUE(control_text_too_large(14001));
}

}  // namespace
}  // namespace qv::limits
