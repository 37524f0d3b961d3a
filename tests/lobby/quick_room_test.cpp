// Quick-match lobbies coming apart: a player leaving or losing the connection, and
// the preparation timeout of the sweep. Matchmaking itself is not needed: the room
// is set up as matchmaking leaves it.
#include "lobby/connection_lifecycle.hpp"
#include "lobby/membership.hpp"
#include "lobby_test.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using namespace std::chrono_literals;

// The fixture builds the room exactly as matchmaking would leave it. It has two seats and capacity
// 2. `quick_entries` holds both players' queue entries with their original `queued_at` times and
// owning connections. The relay is not a community relay. The final drains discard setup events,
// so each test sees only the events it causes.
struct QuickRoom : LobbyTest {
  Browser host, guest;
  std::string code;
  Instant queued_host, queued_guest;
  void SetUp() override {
    state.community_relay = false;
    queued_host = clock.now();
    // The 2 s gap puts the host ahead of the guest in queue order. The extra 1 s makes the room's
    // creation time later than both queue times.
    clock.advance(2s);
    queued_guest = clock.now();
    clock.advance(1s);
    code = open_room(host, "Host");
    take_seat(guest, code, "Guest");
    auto& r = room(code);
    r.capacity = 2;
    // Engaging the optional marks the room as a quick room; each entry is what gets pushed back
    // onto `state.quick_queue` when the pair breaks up.
    r.quick_entries.emplace();
    r.quick_entries->push_back({"e1", std::string(32, '1'), "Host", {}, queued_host, host.conn});
    r.quick_entries->push_back({"e2", std::string(32, '2'), "Guest", {}, queued_guest, guest.conn});
    drain(host.conn);
    drain(guest.conn);
  }
};

const std::string kOpponentLeft = "Opponent left. Finding another opponent…";

// The player left behind is requeued with its original `queued_at`, not the current time, so it
// does not lose its turn. The room itself is closed rather than kept for a new guest.
TEST_F(QuickRoom, LeavingSendsTheOtherBackToTheQueue) {
  ASSERT_EQ(text_of(run(host, cmd::Leave{})), "<ok>");
  EXPECT_FALSE(state.rooms.contains(code));
  ASSERT_EQ(state.quick_queue.size(), 1u);
  EXPECT_EQ(state.quick_queue[0].owner, guest.conn);
  EXPECT_EQ(state.quick_queue[0].queued_at, queued_guest);  // keeps its place in line
  auto wait = events(guest.conn);
  ASSERT_EQ(wait.size(), 1u);  // no room event: the room is gone
  EXPECT_EQ(wait[0].at("type"), "quick_wait");
  EXPECT_EQ(wait[0].at("message"), kOpponentLeft.c_str());
  EXPECT_EQ(events(host.conn).size(), 1u);  // only `left`
}

// Unlike an ordinary lobby seat, which is kept with a disconnect time for the reconnect window,
// losing a quick-room connection closes the room and requeues the other player straight away.
TEST_F(QuickRoom, LostConnectionRemovesRatherThanKeeps) {
  guest.conn->close();
  lobby::connection_ended(state, guest.conn);
  EXPECT_FALSE(state.rooms.contains(code));
  ASSERT_EQ(state.quick_queue.size(), 1u);
  EXPECT_EQ(state.quick_queue[0].owner, host.conn);
  EXPECT_TRUE(last_event(host.conn, "quick_wait"));
}

TEST_F(QuickRoom, EndedConnectionsAreNotRequeued) {
  guest.conn->close();
  // Seat 1 is removed while the guest's connection is already closed. The room closes, and nobody
  // is requeued: the host was removed and the guest's connection has ended.
  lobby::remove_player(state, code, 1);
  EXPECT_FALSE(state.rooms.contains(code));
  EXPECT_TRUE(state.quick_queue.empty());
}

// The room is 120 s old after this advance and still survives; 1 ms later the sweep closes it, so
// the limit is strictly more than 120 s. Only the guest is blamed, because the host is ready. The
// ready host is requeued with the same message that is sent when an opponent leaves.
TEST_F(QuickRoom, PreparationTimeoutBlamesTheFirstPlayerNotReady) {
  player(code, 1).ready = true;
  clock.advance(120s);  // 120 s since creation: not yet over
  lobby::run_sweep(state);
  ASSERT_TRUE(state.rooms.contains(code));
  clock.advance(1ms);
  lobby::run_sweep(state);
  EXPECT_FALSE(state.rooms.contains(code));
  auto blamed = last_event(guest.conn, "quick_error");
  ASSERT_TRUE(blamed);
  EXPECT_EQ(blamed->at("message"), "Map preparation timed out. Please try Quick Multiplayer again.");
  ASSERT_EQ(state.quick_queue.size(), 1u);
  EXPECT_EQ(state.quick_queue[0].owner, host.conn);
  EXPECT_EQ(last_event(host.conn, "quick_wait")->at("message"), kOpponentLeft.c_str());
}

// With nobody ready, seat 1 is the first player not ready, so the host gets the error and the
// guest goes back to the queue.
TEST_F(QuickRoom, PreparationTimeoutWithNobodyReadyBlamesPlayerOne) {
  clock.advance(121s);
  lobby::run_sweep(state);
  EXPECT_TRUE(last_event(host.conn, "quick_error"));
  EXPECT_FALSE(last_event(guest.conn, "quick_error"));
  ASSERT_EQ(state.quick_queue.size(), 1u);
  EXPECT_EQ(state.quick_queue[0].owner, guest.conn);
}

// Once the match has started, the quick entries no longer apply. The 120 s preparation limit no
// longer closes the room, and a lost guest is kept for the match window instead of triggering a
// requeue.
TEST_F(QuickRoom, StartedQuickRoomIsAnOrdinaryMatch) {
  all_ready({&host, &guest});  // automatic start
  ASSERT_EQ(room(code).phase, lobby::Phase::playing);
  clock.advance(200s);
  lobby::run_sweep(state);
  ASSERT_TRUE(state.rooms.contains(code));
  guest.conn->close();
  lobby::connection_ended(state, guest.conn);
  EXPECT_TRUE(player(code, 2).disconnected_at);  // kept for the match window
  EXPECT_TRUE(state.quick_queue.empty());
}

// The sweep also cleans `state.quick_queue`, dropping each entry whose owning connection has
// closed, even when that connection has no room.
TEST_F(QuickRoom, SweepDropsQueueEntriesOfEndedConnections) {
  Browser waiting, gone;
  state.quick_queue.push_back({"a", std::string(32, 'a'), "A", {}, clock.now(), waiting.conn});
  state.quick_queue.push_back({"b", std::string(32, 'b'), "B", {}, clock.now(), gone.conn});
  gone.conn->close();
  lobby::run_sweep(state);
  ASSERT_EQ(state.quick_queue.size(), 1u);
  EXPECT_EQ(state.quick_queue[0].owner, waiting.conn);
}

// Leave succeeds for a caller with no seat, and it still removes every queue entry that the caller
// owns.
TEST_F(QuickRoom, LeaveDropsTheCallersQueueEntries) {
  Browser waiting;
  state.quick_queue.push_back({"a", std::string(32, 'a'), "A", {}, clock.now(), waiting.conn});
  ASSERT_EQ(text_of(run(waiting, cmd::Leave{})), "<ok>");
  EXPECT_TRUE(state.quick_queue.empty());
}

}  // namespace
}  // namespace qv::testing
