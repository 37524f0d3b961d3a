// What the connection task asks under the lock: ownership at each message and tick,
// the disconnect steps, and the host's "stop".
#include "lobby/connection_lifecycle.hpp"
#include "lobby_test.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using namespace std::chrono_literals;
using Connection = LobbyTest;

TEST_F(Connection, SeatStillOwned) {
  Browser host, guest, other;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  const lobby::SeatBinding seat{code, 2};
  EXPECT_TRUE(lobby::seat_still_owned(state, seat, guest.conn, true));
  EXPECT_FALSE(lobby::seat_still_owned(state, seat, other.conn, false));
  EXPECT_FALSE(lobby::seat_still_owned(state, {code, 7}, guest.conn, false));
  EXPECT_FALSE(lobby::seat_still_owned(state, {"gone", 2}, guest.conn, false));
  player(code, 2).disconnected_at = clock.now();
  EXPECT_FALSE(lobby::seat_still_owned(state, seat, guest.conn, false));
  player(code, 2).disconnected_at.reset();

  // The six-hour rule applies to the tick only, from the start (or creation).
  all_ready({&host, &guest});
  ASSERT_EQ(text_of(run(host, cmd::Start{})), "<ok>");
  clock.advance(6h);
  EXPECT_TRUE(lobby::seat_still_owned(state, seat, guest.conn, true));
  clock.advance(1ms);
  EXPECT_FALSE(lobby::seat_still_owned(state, seat, guest.conn, true));
  EXPECT_TRUE(lobby::seat_still_owned(state, seat, guest.conn, false));
  room(code).started_at.reset();
  EXPECT_FALSE(lobby::seat_still_owned(state, seat, guest.conn, true));
}

TEST_F(Connection, EndedConnectionCleansPresenceAndKeepsTheSeat) {
  Browser host, guest;
  const std::string visitor(32, 'a');
  ASSERT_EQ(text_of(run(host, cmd::Presence{std::string(32, 'b')})), "<ok>");
  ASSERT_EQ(text_of(run(guest, cmd::Presence{visitor})), "<ok>");
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  state.quick_queue.push_back({"q", visitor, "Guest", {}, clock.now(), guest.conn});
  drain(host.conn);
  // A second after the last status push, so the departure's push goes out at once.
  clock.advance(1s);

  guest.conn->close();
  lobby::connection_ended(state, guest.conn);
  EXPECT_TRUE(state.quick_queue.empty());
  EXPECT_TRUE(player(code, 2).disconnected_at);
  EXPECT_FALSE(state.visitors.presence().contains(visitor));
  EXPECT_FALSE(state.visitors.last_seen().contains(visitor));
  auto seen = events(host.conn);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("type"), "room");  // the room first, then the status push
  EXPECT_EQ(seen[1].at("type"), "status");
  EXPECT_EQ(num(seen[1].at("online")), 1);
}

TEST_F(Connection, EndedConnectionStopsTakingMessagesInTheSameStep) {
  // A quick room dissolved right after a connection ended must not find it open.
  Browser tab;
  ASSERT_EQ(text_of(run(tab, cmd::Presence{std::string(32, 'a')})), "<ok>");
  queue_message(tab.conn, Message::text(make_payload("queued before")));
  lobby::connection_ended(state, tab.conn);
  EXPECT_FALSE(connection_open(tab.conn));
  EXPECT_FALSE(queue_message(tab.conn, Message::text(make_payload("after"))));
  // What was queued before the end is still there for the last write.
  auto left = drain(tab.conn);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(*left.back().data, "queued before");
}

TEST_F(Connection, EndedTabOfAVisitorWithOtherTabsPushesNothing) {
  Browser tab1, tab2;
  const std::string visitor(32, 'a');
  ASSERT_EQ(text_of(run(tab1, cmd::Presence{visitor})), "<ok>");
  ASSERT_EQ(text_of(run(tab2, cmd::Presence{visitor})), "<ok>");
  drain(tab1.conn);
  tab2.conn->close();
  lobby::connection_ended(state, tab2.conn);
  EXPECT_EQ(state.visitors.presence().at(visitor), std::vector<ConnHandle>{tab1.conn});
  EXPECT_TRUE(state.visitors.last_seen().contains(visitor));
  EXPECT_TRUE(drain(tab1.conn).empty());
}

TEST_F(Connection, StopAllGamesClosesSeatedConnectionsOnly) {
  Browser a1, a2, a3, b1, b2, b3, idle;
  const std::string room_a = open_room(a1);
  take_seat(a2, room_a, "A2");
  take_seat(a3, room_a, "A3");
  const std::string room_b = open_room(b1);
  take_seat(b2, room_b, "B2");
  take_seat(b3, room_b, "B3");
  ASSERT_EQ(text_of(run(idle, cmd::Presence{std::string(32, 'c')})), "<ok>");
  state.quick_queue.push_back({"q", std::string(32, 'd'), "Q", {}, clock.now(), idle.conn});
  fill(a3.conn);  // a full queue must not keep its connection open
  for (auto* b : {&a1, &a2, &b1, &b2, &b3, &idle}) drain(b->conn);

  lobby::stop_all_games(state);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_TRUE(state.quick_queue.empty());
  EXPECT_TRUE(state.visitors.presence().contains(std::string(32, 'c')));
  // The close needs no free place: it seals each seated queue behind what it holds.
  for (auto* b : {&a1, &a2, &a3, &b1, &b2, &b3}) {
    EXPECT_TRUE(b->conn->close_requested());
    EXPECT_FALSE(connection_open(b->conn));
    EXPECT_FALSE(queue_message(b->conn, Message::text(make_payload("late"))));
  }
  EXPECT_EQ(drain(a3.conn).size(), OutboundQueue::kCapacity);  // still written before the close
  for (auto* b : {&a1, &a2, &b1, &b2, &b3}) EXPECT_TRUE(drain(b->conn).empty());
  EXPECT_FALSE(idle.conn->close_requested());
  EXPECT_TRUE(connection_open(idle.conn));
  EXPECT_TRUE(drain(idle.conn).empty());
  // The next command of a former player finds no seat.
  EXPECT_EQ(text_of(run(a1, cmd::Rename{"X"})), "Join a room first");
}

}  // namespace
}  // namespace qv::testing
