// At most one status push a second: a quiet relay pushes at once, a burst is
// merged into one push of the latest summary when its second ends, and a `status`
// command is answered at once whatever the pace.
#include "lobby/dispatch.hpp"
#include "status_fixture.hpp"

using namespace std::chrono_literals;
using qv::ConnHandle;
using qv::Duration;
using qv::testing::StatusTest;
using qv::testing::visitor_id;
namespace cmd = qv::wire::cmd;

namespace {

struct StatusPacingTest : StatusTest {
  std::vector<Duration> wakes;  // what the core asked the shell's timer for
  ConnHandle watcher;
  ConnHandle player;

  void SetUp() override {
    state.status_push.wake_after = [this](Duration d) { wakes.push_back(d); };
    watcher = present(visitor_id(1));
    player = present(visitor_id(2));
  }

  qv::lobby::Result run(const ConnHandle& c, qv::wire::Command command) {
    qv::lobby::Seat seat;
    return qv::lobby::dispatch_command(state, seat, c, std::move(command));
  }

  // The status events waiting in `c`'s queue, as objects (the queue is emptied).
  static std::vector<boost::json::object> pushes(const ConnHandle& c) {
    std::vector<boost::json::object> out;
    for (const auto& t : texts(c)) {
      auto e = boost::json::parse(t).as_object();
      if (e.at("type") == "status") out.push_back(std::move(e));
    }
    return out;
  }

  static std::string mission(const boost::json::object& s) {
    const auto& games = s.at("currentGames").as_array();
    return games.empty() ? std::string() : std::string(games.at(0).at("map").as_string());
  }
};

TEST_F(StatusPacingTest, AQuietRelayPushesAtOnce) {
  ASSERT_EQ(report(player, "singleplayer", "td", "m01"), qv::lobby::kOk);
  EXPECT_EQ(pushes(watcher).size(), 1u);
  clock.advance(1s);  // a whole second since the last push is quiet enough
  ASSERT_EQ(report(player, "singleplayer", "td", "m02"), qv::lobby::kOk);
  const auto got = pushes(watcher);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(mission(got[0]), "m02");
  EXPECT_TRUE(wakes.empty());
}

TEST_F(StatusPacingTest, ABurstBecomesOnePushOfTheLatestSummaryAtTheEndOfItsSecond) {
  ASSERT_EQ(report(player, "singleplayer", "td", "m01"), qv::lobby::kOk);
  ASSERT_EQ(pushes(watcher).size(), 1u);
  pushes(player);

  clock.advance(300ms);
  ASSERT_EQ(report(player, "singleplayer", "td", "m02"), qv::lobby::kOk);
  clock.advance(300ms);
  ASSERT_EQ(report(player, "singleplayer", "td", "m03"), qv::lobby::kOk);
  EXPECT_TRUE(pushes(watcher).empty());
  ASSERT_EQ(wakes.size(), 1u);  // one timer for the whole burst
  EXPECT_EQ(wakes[0], Duration(700ms));

  clock.advance(300ms);
  qv::lobby::status_push_timer_fired(state);  // woken early: nothing yet, asked again
  EXPECT_TRUE(pushes(watcher).empty());
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[1], Duration(100ms));

  clock.advance(100ms);
  qv::lobby::status_push_timer_fired(state);
  for (const auto& c : {watcher, player}) {
    const auto got = pushes(c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(mission(got[0]), "m03");
  }
  qv::lobby::send_deferred_status(state);  // nothing owed any more
  EXPECT_TRUE(pushes(watcher).empty());

  // The deferred push counts as the last one: a change right after it waits again.
  ASSERT_EQ(report(player, "singleplayer", "td", "m04"), qv::lobby::kOk);
  EXPECT_TRUE(pushes(watcher).empty());
  EXPECT_EQ(wakes.size(), 3u);
}

TEST_F(StatusPacingTest, StatusCommandIsAnsweredAtOnceDuringABurst) {
  ASSERT_EQ(report(player, "singleplayer", "td", "m01"), qv::lobby::kOk);
  pushes(watcher);
  ASSERT_EQ(report(player, "singleplayer", "td", "m02"), qv::lobby::kOk);
  EXPECT_TRUE(pushes(watcher).empty());
  ASSERT_EQ(run(watcher, cmd::Status{}), qv::lobby::kOk);
  const auto got = pushes(watcher);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(mission(got[0]), "m02");
}

// Every command runs the sweep; during the owed second that must neither send the
// push early nor ask the shell for more timers.
TEST_F(StatusPacingTest, CommandsDuringTheSecondAskForNoMoreTimers) {
  ASSERT_EQ(report(player, "singleplayer", "td", "m01"), qv::lobby::kOk);
  ASSERT_EQ(report(player, "singleplayer", "td", "m02"), qv::lobby::kOk);
  pushes(watcher);
  for (int i = 0; i < 9; ++i) {
    clock.advance(100ms);
    ASSERT_EQ(run(player, cmd::Activity{"td", "singleplayer", "m1" + std::to_string(i)}), qv::lobby::kOk);
  }
  EXPECT_TRUE(pushes(watcher).empty());
  EXPECT_EQ(wakes.size(), 1u);
  // The sweep sends it when its second has ended, before the late timer fires...
  clock.advance(100ms);
  ASSERT_EQ(run(player, cmd::Activity{"td", "singleplayer", "m18"}), qv::lobby::kOk);  // a repeat: no change
  const auto got = pushes(watcher);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(mission(got[0]), "m18");
  // ...which then finds nothing owed. The next change waits for a timer of its own.
  qv::lobby::status_push_timer_fired(state);
  EXPECT_TRUE(pushes(watcher).empty());
  clock.advance(10ms);
  ASSERT_EQ(report(player, "singleplayer", "td", "m03"), qv::lobby::kOk);
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[1], Duration(990ms));
}

// A timer still pending from an earlier second is not doubled: when it fires early
// it asks for the rest of the new second.
TEST_F(StatusPacingTest, APendingTimerIsReusedForTheNextOwedPush) {
  ASSERT_EQ(report(player, "singleplayer", "td", "m01"), qv::lobby::kOk);
  ASSERT_EQ(report(player, "singleplayer", "td", "m02"), qv::lobby::kOk);  // timer for 1 s
  clock.advance(1s);
  qv::lobby::send_deferred_status(state);  // the sweep sends it; the timer is still pending
  clock.advance(200ms);
  ASSERT_EQ(report(player, "singleplayer", "td", "m03"), qv::lobby::kOk);
  EXPECT_EQ(wakes.size(), 1u);
  pushes(watcher);
  qv::lobby::status_push_timer_fired(state);  // the old timer, 800 ms early
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[1], Duration(800ms));
  EXPECT_TRUE(pushes(watcher).empty());
  clock.advance(800ms);
  qv::lobby::status_push_timer_fired(state);
  const auto got = pushes(watcher);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(mission(got[0]), "m03");
}

// Without a timer (or when it is late) the sweep before any command sends the
// deferred push once its second has ended.
TEST_F(StatusPacingTest, TheSweepSendsAnOverduePush) {
  state.status_push.wake_after = nullptr;
  ASSERT_EQ(report(player, "singleplayer", "td", "m01"), qv::lobby::kOk);
  ASSERT_EQ(report(player, "singleplayer", "td", "m02"), qv::lobby::kOk);
  pushes(watcher);
  clock.advance(1s);
  ASSERT_EQ(run(player, cmd::Status{}), qv::lobby::kOk);
  const auto got = pushes(watcher);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(mission(got[0]), "m02");
}

TEST_F(StatusPacingTest, NothingRegisteredMeansNothingSentAndNothingOwed) {
  state.visitors.clear();
  qv::lobby::notify_activity(state);
  EXPECT_FALSE(state.status_push.last_push);
  EXPECT_FALSE(state.status_push.deferred);
}

}  // namespace
