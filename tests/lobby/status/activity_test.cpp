// Activity reports: their checks, the record they keep, its clean-up and the push
// of the status summary to every registered connection.
#include "status_fixture.hpp"

using namespace std::chrono_literals;
using qv::ConnHandle;
using qv::testing::StatusTest;
using qv::testing::visitor_id;

namespace {

using ActivityTest = StatusTest;

// Each case runs a report through the checks. A Result tests false for kOk and true when it
// carries a refusal message, so an accepted case expects one record and one push, and a refused
// case expects neither.
TEST_F(ActivityTest, ReportsAreCheckedBeforeAnythingIsKept) {
  struct Case {
    const char* what;
    std::string mode;
    std::optional<std::string> game, mission;
    qv::lobby::Result expected;
  };
  // Twenty-two characters that mix cases, hyphen, dot, underscore and digits, padded with 42 `x`
  // to 64. The accepted 64-character case shows all of these characters pass, and adding `y` gives
  // 65, one over the limit.
  const std::string valid64 = "Abc-def.ghi_0123456789" + std::string(42, 'x');
  // The table shows these rules. `launcher` takes an optional game, while `editor`, `multiplayer`
  // and `singleplayer` need one. Mode and game must be lower case, and `cnc` is refused. A mission
  // must be 1 to 64 characters, with no space, slash or non-ASCII byte.
  const Case cases[] = {
      {"launcher without game", "launcher", {}, {}, qv::lobby::kOk},
      {"launcher with game", "launcher", "ra", {}, qv::lobby::kOk},
      {"editor without game", "editor", {}, {}, "Invalid current activity"},
      {"multiplayer without game", "multiplayer", {}, {}, "Invalid current activity"},
      {"singleplayer without game", "singleplayer", {}, "scg01ea", "Invalid current activity"},
      {"game in upper case", "singleplayer", "TD", "scg01ea", "Invalid current activity"},
      {"unknown game", "editor", "cnc", {}, "Invalid current activity"},
      {"unknown mode", "playing", "td", {}, "Invalid current activity"},
      {"mode in upper case", "Launcher", {}, {}, "Invalid current activity"},
      {"mission with a space", "singleplayer", "td", "scg 01", "Invalid current activity"},
      {"mission of 65 characters", "singleplayer", "td", valid64 + "y", "Invalid current activity"},
      {"empty mission", "singleplayer", "td", "", "Invalid current activity"},
      {"mission with a slash", "singleplayer", "td", "../x", "Invalid current activity"},
      {"mission non-ASCII", "singleplayer", "td", "m\xC3\xA9", "Invalid current activity"},
      {"mission of 64 characters", "singleplayer", "td", valid64, qv::lobby::kOk},
      {"editor with a map", "editor", "ts", "my.map", qv::lobby::kOk},
  };
  // Guards the table itself: if this string were not 64 characters long, the two boundary cases
  // would test different lengths.
  ASSERT_EQ(valid64.size(), 64u);
  for (const auto& c : cases) {
    clock.advance(1s);  // each case after a quiet second, so a push goes out at once
    // Clearing the visitors makes each case start with no record under visitor 1. Otherwise a
    // record kept by an earlier accepted case would make a refused case count one record.
    state.visitors.clear();
    const ConnHandle conn = present(visitor_id(1));
    EXPECT_EQ(report(conn, c.mode, c.game, c.mission), c.expected) << c.what;
    // A refused report keeps nothing and tells nobody.
    EXPECT_EQ(state.visitors.activity().size(), c.expected ? 0u : 1u) << c.what;
    // `present` registers without pushing, so any status counted here can only come from the
    // report.
    EXPECT_EQ(statuses(conn), c.expected ? 0 : 1) << c.what;
  }
}

// Only `other` is registered, so a push would reach it; none does.
TEST_F(ActivityTest, ReportBeforePresenceIsRefused) {
  const ConnHandle stranger = connection();
  const ConnHandle other = present(visitor_id(1));
  // `launcher` is well formed, so a missing presence is the only reason left to refuse it.
  EXPECT_EQ(report(stranger, "launcher"), "Register presence first");
  EXPECT_TRUE(state.visitors.activity().empty());
  EXPECT_EQ(statuses(other), 0);
  // The form is checked first.
  EXPECT_EQ(report(stranger, "editor"), "Invalid current activity");
}

// Two tabs of visitor 1 and one of visitor 2 are registered, and one connection never registers.
TEST_F(ActivityTest, FirstReportAndEveryChangeNotifyEveryRegisteredConnection) {
  const ConnHandle a1 = present(visitor_id(1));
  const ConnHandle a2 = present(visitor_id(1));  // second tab of the same visitor
  const ConnHandle b = present(visitor_id(2));
  const ConnHandle unregistered = connection();

  ASSERT_EQ(report(a1, "singleplayer", "td", "scg01ea"), qv::lobby::kOk);
  std::vector<qv::Message> got[3] = {drain(a1), drain(a2), drain(b)};
  for (const auto& g : got) ASSERT_EQ(g.size(), 1u);
  // One text, shared by every queue rather than copied for each.
  EXPECT_EQ(got[0][0].data, got[1][0].data);
  EXPECT_EQ(got[0][0].data, got[2][0].data);
  // `data` is dereferenced for its text; the event's `type` names it a status.
  EXPECT_EQ(boost::json::parse(*got[0][0].data).at("type"), "status");
  EXPECT_TRUE(drain(unregistered).empty());

  // The same report again only refreshes the record.
  clock.advance(10s);
  // The report is identical and comes ten seconds later. It pushes nothing, but the record's
  // `updated_at` moves to the current time.
  ASSERT_EQ(report(a1, "singleplayer", "td", "scg01ea"), qv::lobby::kOk);
  EXPECT_EQ(statuses(a1) + statuses(a2) + statuses(b), 0);
  EXPECT_EQ(state.visitors.activity().at(visitor_id(1)).front().updated_at, clock.now());

  struct Step {
    const char* what;
    std::string mode;
    std::optional<std::string> game, mission;
  };
  // Each step differs from the one before in exactly one field. The mission's letter case counts
  // as a change, and so does dropping a mission or a game.
  const Step changes[] = {
      {"mission changed", "singleplayer", "td", "scg02ea"},
      {"mission letter case changed", "singleplayer", "td", "SCG02EA"},
      {"game changed", "singleplayer", "ra", "SCG02EA"},
      {"mission dropped", "editor", "ra", {}},
      {"mode changed", "multiplayer", "ra", {}},
      {"game dropped", "launcher", {}, {}},
  };
  for (const auto& s : changes) {
    clock.advance(1s);  // pushes are paced to one a second
    ASSERT_EQ(report(a1, s.mode, s.game, s.mission), qv::lobby::kOk) << s.what;
    // Every change reaches all three registered connections once, whichever tab reported it.
    EXPECT_EQ(statuses(a1), 1) << s.what;
    EXPECT_EQ(statuses(a2), 1) << s.what;
    EXPECT_EQ(statuses(b), 1) << s.what;
  }
  // The second tab's first report is a new record under the same visitor.
  clock.advance(1s);
  // The mode matches a1's last report, yet the new record still counts as a change and pushes.
  ASSERT_EQ(report(a2, "launcher"), qv::lobby::kOk);
  EXPECT_EQ(statuses(b), 1);
  EXPECT_EQ(state.visitors.activity().at(visitor_id(1)).size(), 2u);
}

// A report that changes game and mission keeps the time set by `mark_mission_chat`.
TEST_F(ActivityTest, RefreshKeepsTheMissionChatWait) {
  const ConnHandle a = present(visitor_id(1));
  ASSERT_EQ(report(a, "singleplayer", "td", "scg01ea"), qv::lobby::kOk);
  const qv::Instant chatted = clock.now();
  state.visitors.mark_mission_chat(a, chatted);
  ASSERT_EQ(report(a, "singleplayer", "ra", "other"), qv::lobby::kOk);
  EXPECT_EQ(state.visitors.activity().at(visitor_id(1)).front().last_mission_chat_at, chatted);
}

TEST_F(ActivityTest, NotificationReachesEachConnectionOnceAndIgnoresRefusals) {
  const ConnHandle a = present(visitor_id(1));
  const ConnHandle b = present(visitor_id(2));
  const ConnHandle closed = present(visitor_id(3));
  closed->close();
  // A connection that registers another visitor moves: it is still told once.
  present(visitor_id(1));
  // Moves `a` from visitor 1 to visitor 4. Visitor 1 keeps the connection made on the line above,
  // so five visitors stay listed.
  state.visitors.register_connection(visitor_id(4), a, clock.now());
  const ConnHandle full = present(visitor_id(5));
  // Fills `full`'s queue to capacity, so the push to it is refused.
  for (std::size_t i = 0; i < qv::OutboundQueue::kCapacity; ++i)
    ASSERT_TRUE(qv::queue_message(full, qv::Message::text(qv::make_payload("x"))));

  qv::lobby::notify_activity(state);
  EXPECT_EQ(statuses(a), 1);
  EXPECT_EQ(statuses(b), 1);
  EXPECT_EQ(full->size(), qv::OutboundQueue::kCapacity);  // refused, nothing else happens
  // The push removes nobody from the presence table: the closed and the full connections stay
  // listed.
  EXPECT_EQ(state.visitors.presence().size(), 5u);
}

// After the move, visitor 1 has no connection left and disappears. Registering under visitor 2
// again does not list the connection twice.
TEST_F(ActivityTest, ConnectionRegisteredAgainIsListedAndNotifiedOnce) {
  const ConnHandle twice = present(visitor_id(1));
  state.visitors.register_connection(visitor_id(2), twice, clock.now());
  state.visitors.register_connection(visitor_id(2), twice, clock.now());
  EXPECT_EQ(state.visitors.presence().size(), 1u);
  EXPECT_EQ(state.visitors.presence().at(visitor_id(2)).size(), 1u);
  qv::lobby::notify_activity(state);
  EXPECT_EQ(statuses(twice), 1);
}

// After the 24-second step, `stale` is 25 s old and is dropped, while the others at 24 s are kept
// unless closed, moved or forgotten. One more second later, `fresh` also reaches 25 s and goes.
TEST_F(ActivityTest, CleanUpDropsEveryRecordThatIsNoLongerLive) {
  const ConnHandle fresh = present(visitor_id(1));
  const ConnHandle stale = present(visitor_id(1));
  const ConnHandle ended = present(visitor_id(1));
  const ConnHandle moved = present(visitor_id(2));
  const ConnHandle gone = present(visitor_id(3));
  ASSERT_EQ(report(stale, "editor", "td"), qv::lobby::kOk);
  clock.advance(1s);
  for (const auto& c : {fresh, ended, moved, gone}) ASSERT_EQ(report(c, "launcher"), qv::lobby::kOk);

  clock.advance(24s);  // `stale` is now 25 s old, the others 24 s
  ended->close();
  // Visitor 2 gets a new connection first, so it stays in presence. Its record still goes because
  // the owner, `moved`, is no longer listed under it.
  state.visitors.register_connection(visitor_id(2), connection(), clock.now());
  state.visitors.register_connection(visitor_id(9), moved, clock.now());  // `moved` registered another visitor
  state.visitors.forget_connection(gone);  // its visitor left the presence table

  qv::lobby::clean_activity(state);
  ASSERT_EQ(state.visitors.activity().size(), 1u);  // empty lists go with their records
  ASSERT_EQ(state.visitors.activity().at(visitor_id(1)).size(), 1u);
  EXPECT_EQ(state.visitors.activity().at(visitor_id(1)).front().owner, fresh);

  // `fresh` now reaches 25 s, the same age at which `stale` was dropped.
  clock.advance(1s);
  qv::lobby::clean_activity(state);
  EXPECT_TRUE(state.visitors.activity().empty());
}

// Removing the second of four records leaves the rest in the order they were reported.
TEST_F(ActivityTest, SurvivorsKeepTheirOrder) {
  std::vector<ConnHandle> tabs;
  for (int i = 0; i < 4; ++i) {
    tabs.push_back(present(visitor_id(1)));
    ASSERT_EQ(report(tabs.back(), "launcher"), qv::lobby::kOk);
  }
  tabs[1]->close();
  qv::lobby::clean_activity(state);
  const auto& records = state.visitors.activity().at(visitor_id(1));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].owner, tabs[0]);
  EXPECT_EQ(records[1].owner, tabs[2]);
  EXPECT_EQ(records[2].owner, tabs[3]);
}

TEST_F(ActivityTest, ReportAfterMovingVisitorLeavesOneRecord) {
  const ConnHandle c = present(visitor_id(1));
  ASSERT_EQ(report(c, "launcher"), qv::lobby::kOk);
  // `presence` with another id moves the connection; the old visitor disappears.
  state.visitors.register_connection(visitor_id(2), c, clock.now());
  // This second keeps the second push from being deferred by the pacing, so both pushes reach `c`.
  clock.advance(1s);
  ASSERT_EQ(report(c, "launcher"), qv::lobby::kOk);
  // Only visitor 2 holds a record; nothing is left under visitor 1.
  EXPECT_EQ(state.visitors.activity().size(), 1u);
  EXPECT_EQ(state.visitors.activity().count(visitor_id(2)), 1u);
  // The record is new under the new visitor, so it counted as a change.
  EXPECT_EQ(statuses(c), 2);
}

}  // namespace
