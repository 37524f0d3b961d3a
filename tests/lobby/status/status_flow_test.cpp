// The status push as browsers see it through the dispatcher: presence changes,
// activity changes, the sweep and a connection's end each tell every registered
// connection, and nothing else does.
#include "lobby/connection_lifecycle.hpp"
#include "lobby/dispatch.hpp"
#include "status_fixture.hpp"

using namespace std::chrono_literals;
using qv::ConnHandle;
using qv::testing::StatusTest;
using qv::testing::visitor_id;
namespace cmd = qv::wire::cmd;

namespace {

struct StatusFlowTest : StatusTest {
  qv::lobby::Result run(const ConnHandle& c, qv::wire::Command command) {
    qv::lobby::Seat seat;
    return qv::lobby::dispatch_command(state, seat, c, std::move(command));
  }
  // The last status event waiting in `c`'s queue; the queue is emptied.
  static std::optional<boost::json::object> last_status(const ConnHandle& c) {
    std::optional<boost::json::object> last;
    for (const auto& t : texts(c)) {
      auto e = boost::json::parse(t).as_object();
      if (e.at("type") == "status") last = std::move(e);
    }
    return last;
  }
};

TEST_F(StatusFlowTest, PresenceOnlyBrowsersAreOnlineAndChoosing) {
  const ConnHandle a = connection();
  const ConnHandle b = connection();
  ASSERT_EQ(run(a, cmd::Presence{visitor_id(1)}), qv::lobby::kOk);
  ASSERT_EQ(run(b, cmd::Presence{visitor_id(2)}), qv::lobby::kOk);
  drain(a);
  ASSERT_EQ(run(a, cmd::Status{}), qv::lobby::kOk);
  const auto s = last_status(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(num(s->at("online")), 2);
  EXPECT_EQ(num(s->at("choosingGame")), 2);
}

TEST_F(StatusFlowTest, ActivityPushesOnlyWhenSomethingChanged) {
  const ConnHandle a1 = connection();
  const ConnHandle a2 = connection();
  const ConnHandle b = connection();
  const ConnHandle stranger = connection();
  for (const auto& [c, v] : {std::pair{a1, 1}, {a2, 1}, {b, 2}})
    ASSERT_EQ(run(c, cmd::Presence{visitor_id(v)}), qv::lobby::kOk);
  // Pushes are paced to one a second: the second arrival's push is sent when its
  // second ends, and the activity below comes after a quiet second.
  clock.advance(1s);
  qv::lobby::send_deferred_status(state);
  for (const auto& c : {a1, a2, b}) drain(c);
  clock.advance(1s);
  EXPECT_EQ(run(stranger, cmd::Activity{"td", "singleplayer", "scg01ea"}), "Register presence first");
  ASSERT_EQ(run(a1, cmd::Activity{"td", "singleplayer", "scg01ea"}), qv::lobby::kOk);
  for (const auto& c : {a1, a2, b}) {
    const auto s = last_status(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(num(s->at("games").at("td").at("singlePlayer")), 1);
  }
  EXPECT_TRUE(drain(stranger).empty());

  ASSERT_EQ(run(a1, cmd::Activity{"td", "singleplayer", "scg01ea"}), qv::lobby::kOk);
  for (const auto& c : {a1, a2, b}) EXPECT_FALSE(last_status(c));

  clock.advance(1s);
  ASSERT_EQ(run(a1, cmd::Activity{"td", "singleplayer", "scg02ea"}), qv::lobby::kOk);
  for (const auto& c : {a1, a2, b}) EXPECT_TRUE(last_status(c));
}

TEST_F(StatusFlowTest, SweepPushesWhenAReportGoesStale) {
  const ConnHandle player = connection();
  const ConnHandle watcher = connection();
  ASSERT_EQ(run(player, cmd::Presence{visitor_id(1)}), qv::lobby::kOk);
  ASSERT_EQ(run(watcher, cmd::Presence{visitor_id(2)}), qv::lobby::kOk);
  ASSERT_EQ(run(player, cmd::Activity{"ra", "singleplayer", "scu01ea"}), qv::lobby::kOk);
  drain(player);
  drain(watcher);

  // Both keep their presence with `status` but the player stops reporting.
  clock.advance(15s);
  ASSERT_EQ(run(player, cmd::Status{}), qv::lobby::kOk);
  ASSERT_EQ(run(watcher, cmd::Status{}), qv::lobby::kOk);
  drain(player);
  EXPECT_EQ(num(last_status(watcher)->at("games").at("ra").at("singlePlayer")), 1);

  clock.advance(10s);
  ASSERT_EQ(run(watcher, cmd::Status{}), qv::lobby::kOk);
  // The sweep before the command dropped the record and told everybody.
  const auto pushed = last_status(player);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(num(pushed->at("games").at("ra").at("singlePlayer")), 0);
  EXPECT_EQ(num(pushed->at("online")), 2);
  EXPECT_TRUE(state.visitors.activity().empty());
}

TEST_F(StatusFlowTest, ConnectionEndTellsTheOthers) {
  const ConnHandle leaving = connection();
  const ConnHandle staying = connection();
  ASSERT_EQ(run(leaving, cmd::Presence{visitor_id(1)}), qv::lobby::kOk);
  ASSERT_EQ(run(staying, cmd::Presence{visitor_id(2)}), qv::lobby::kOk);
  ASSERT_EQ(run(leaving, cmd::Activity{"ts", "editor", std::nullopt}), qv::lobby::kOk);
  drain(staying);

  clock.advance(1s);
  qv::lobby::connection_ended(state, leaving);
  leaving->close();
  const auto s = last_status(staying);
  ASSERT_TRUE(s);
  EXPECT_EQ(num(s->at("online")), 1);
  EXPECT_EQ(num(s->at("choosingGame")), 1);
  EXPECT_TRUE(state.visitors.activity().empty());
}

// The sweep walks the presence and activity tables only when something there is
// due, so each entry must still leave the summary at the first command after its
// own 25 s, not at the next of some coarser round. Commands come every 100 ms; the
// leaver's times fall between them and between the whole seconds.
TEST_F(StatusFlowTest, EachEntryLeavesTheSummaryAtItsOwnExpiryWhileCommandsKeepComing) {
  const ConnHandle watcher = connection();
  const ConnHandle leaver = connection();
  const ConnHandle bystander = connection();  // hears only pushes, but for its own heartbeats
  ASSERT_EQ(run(watcher, cmd::Presence{visitor_id(1)}), qv::lobby::kOk);
  ASSERT_EQ(run(bystander, cmd::Presence{visitor_id(3)}), qv::lobby::kOk);
  const auto start = clock.now();
  for (int step = 1; step <= 760; ++step) {  // 50 ms each, 38 s in all
    clock.advance(50ms);
    const auto t = clock.now() - start;
    // The leaver registers at 0.05 s and reports at 0.35 s; it keeps its presence
    // once more at 10.75 s but never repeats its report. So the report goes stale
    // at 25.35 s, the presence at 35.75 s.
    if (step == 1) {
      ASSERT_EQ(run(leaver, cmd::Presence{visitor_id(2)}), qv::lobby::kOk);
    } else if (step == 7) {
      ASSERT_EQ(run(leaver, cmd::Activity{"td", "singleplayer", "scg01ea"}), qv::lobby::kOk);
    } else if (step == 215) {
      ASSERT_EQ(run(leaver, cmd::Status{}), qv::lobby::kOk);
    }
    if (step % 2) continue;
    if (step % 200 == 0) {
      ASSERT_EQ(run(bystander, cmd::Status{}), qv::lobby::kOk);
      drain(bystander);
    }
    drain(leaver);
    ASSERT_EQ(run(watcher, cmd::Status{}), qv::lobby::kOk);
    const auto s = last_status(watcher);
    ASSERT_TRUE(s);
    EXPECT_EQ(num(s->at("games").at("td").at("singlePlayer")), (t > 350ms && t < 25350ms) ? 1 : 0) << "at " << t / 1ms << " ms";
    EXPECT_EQ(num(s->at("online")), t < 35750ms ? 3 : 2) << "at " << t / 1ms << " ms";
    // The summary filters a stale report by itself; the push that tells everybody
    // comes from the walk that drops it.
    const bool pushed = last_status(bystander).has_value();
    if (t >= 2s) {
      EXPECT_EQ(pushed, t == 25400ms || t == 35800ms) << "at " << t / 1ms << " ms";
    }
  }
  EXPECT_TRUE(state.visitors.activity().empty());
}

// A connection can stop counting between two walks in two ways that no clock says:
// the relay queued its Close (its end is handled later), or it registered under
// another visitor and left its report behind. Either is cleared, and everyone told,
// by the sweep before the very next command, whoever sends it.
TEST_F(StatusFlowTest, AConnectionThatClosedOrMovedLeavesAtTheNextCommand) {
  const ConnHandle watcher = connection();
  const ConnHandle closing = connection();
  const ConnHandle moving = connection();
  const ConnHandle other = connection();  // no visitor: its `status` is answered to it alone
  ASSERT_EQ(run(watcher, cmd::Presence{visitor_id(1)}), qv::lobby::kOk);
  ASSERT_EQ(run(closing, cmd::Presence{visitor_id(2)}), qv::lobby::kOk);
  ASSERT_EQ(run(moving, cmd::Presence{visitor_id(3)}), qv::lobby::kOk);
  ASSERT_EQ(run(moving, cmd::Activity{"ra", "singleplayer", "scu01ea"}), qv::lobby::kOk);
  // Commands every 100 ms until the sweep has just walked the tables with nothing
  // to do and the last push is a second old: the next push goes out at once, and
  // the next walk is not due by the clock.
  const auto settle = [&] {
    do {
      clock.advance(100ms);
      ASSERT_EQ(run(other, cmd::Status{}), qv::lobby::kOk);
    } while (state.visitors.walked_at() != clock.now() || clock.now() - *state.status_push.last_push < 1s);
    drain(watcher);
  };

  settle();
  ASSERT_TRUE(qv::queue_message(closing, qv::Message::close()));
  clock.advance(100ms);
  ASSERT_EQ(run(other, cmd::Status{}), qv::lobby::kOk);
  auto pushed = last_status(watcher);
  ASSERT_TRUE(pushed) << "a closed connection left unnoticed";
  EXPECT_EQ(num(pushed->at("online")), 2);

  settle();
  ASSERT_EQ(run(moving, cmd::Presence{visitor_id(4)}), qv::lobby::kOk);
  EXPECT_FALSE(last_status(watcher)) << "the move itself changes no count";
  clock.advance(100ms);
  ASSERT_EQ(run(other, cmd::Status{}), qv::lobby::kOk);
  pushed = last_status(watcher);
  ASSERT_TRUE(pushed) << "a report left behind unnoticed";
  EXPECT_EQ(num(pushed->at("games").at("ra").at("singlePlayer")), 0);
  EXPECT_TRUE(state.visitors.activity().empty());
}

}  // namespace
