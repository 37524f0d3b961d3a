// The status push as browsers see it through the dispatcher: presence changes,
// activity changes, the sweep and a connection's end each tell every registered
// connection, and nothing else does.
#include "lobby/connection_lifecycle.hpp"
#include "lobby/dispatch.hpp"
#include "status_fixture.hpp"

using namespace std::chrono_literals;
using qv::ConnHandle;
using qv::status_test::StatusTest;
using qv::status_test::visitor_id;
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
  EXPECT_TRUE(state.activity.empty());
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
  EXPECT_TRUE(state.activity.empty());
}

}  // namespace
