// quick_queue and the matchmaker on a relay whose community relay flag is clear.
#include <gtest/gtest.h>

#include "lobby/connection_lifecycle.hpp"
#include "lobby/membership.hpp"
#include "quick_fixture.hpp"

namespace qv::lobby {
using qv::testing::visitor_id;
namespace {

constexpr std::string_view kFinding = "Finding an opponent…";
constexpr std::string_view kOpponentLeft = "Opponent left. Finding another opponent…";
constexpr std::string_view kUnavailable = "Opponent unavailable. Finding another opponent…";

struct Quick : qv::testing::QuickFixture, ::testing::Test {
  Browser a, b, c, d;
};

TEST_F(Quick, PairsOnTheFirstSharedMapAsSoonAsTheSecondBrowserQueues) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1), map("SCG02EA", 2)}, {map("SCM01EA", 10)})), kOk);
  EXPECT_EQ(quick_messages(a.conn, "quick_wait"), std::vector<std::string>{std::string(kFinding)});
  EXPECT_TRUE(state.rooms.empty());

  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG02EA", 2), map("SCG03EA", 3)}, {map("SCM01EA", 11)})), kOk);
  ASSERT_EQ(state.rooms.size(), 1u);
  EXPECT_TRUE(state.quick_queue.empty());
  const auto& [code, room] = *state.rooms.begin();
  EXPECT_EQ(room.game, "td");
  EXPECT_EQ(room.capacity, 2u);
  EXPECT_EQ(room.host, 1);
  EXPECT_EQ(room.settings, automatic_settings("td", map("SCG02EA", 2)));
  EXPECT_EQ(room.settings.game_speed, 3);
  ASSERT_TRUE(room.quick_entries);
  ASSERT_EQ(room.quick_entries->size(), 2u);
  EXPECT_EQ((*room.quick_entries)[0].visitor, visitor_id(1));
  EXPECT_EQ((*room.quick_entries)[1].visitor, visitor_id(2));
  ASSERT_EQ(room.players.size(), 2u);
  EXPECT_EQ(room.players.at(1).owner, a.conn);
  EXPECT_EQ(room.players.at(1).name, "Alpha");
  EXPECT_EQ(room.players.at(2).owner, b.conn);

  // The caller is bound to its seat at once; the first browser learns it from its
  // `joined` event and is bound by its next command.
  EXPECT_EQ(b.seat, (lobby::SeatBinding{code, 2}));
  const auto joined = last_event(a.conn, "joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->at("peer"), 1);
  EXPECT_EQ(joined->at("room").as_string(), code);
  const auto b_events = events(b.conn);
  ASSERT_FALSE(b_events.empty());
  EXPECT_EQ(b_events.front().at("type"), "quick_wait");
  const auto& last_room = b_events.back();
  EXPECT_EQ(last_room.at("type"), "room");
  EXPECT_EQ(last_room.at("quick"), true);
  EXPECT_EQ(last_room.at("capacity"), 2);
}

TEST_F(Quick, EqualMapIdsWithDifferentHashesAreNeverPaired) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)}, {map("SCM01EA", 10)})), kOk);
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 2)}, {map("SCM01EA", 11)})), kOk);
  run_matchmaker(state);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_EQ(queued_visitors(), (std::vector<std::string>{visitor_id(1), visitor_id(2)}));
}

TEST_F(Quick, OneVisitorIsNeverPairedWithItself) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  // Another tab of the same browser is refused while the first one waits.
  EXPECT_EQ(queue(b, request(1, "Alpha", {map("SCG01EA", 1)})), "Quick Multiplayer is already open in another tab");
  // Two entries of one visitor (as a re-queue after a dissolved room can leave) stay apart.
  auto twin = state.quick_queue.front();
  twin.owner = b.conn;
  twin.entry_id = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
  state.quick_queue.push_back(twin);
  run_matchmaker(state);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_EQ(state.quick_queue.size(), 2u);
  // A third browser pairs with the oldest of them.
  ASSERT_EQ(queue(c, request(3, "Charlie", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(state.rooms.size(), 1u);
  EXPECT_EQ(room_of(a.conn), room_of(c.conn));
  ASSERT_EQ(state.quick_queue.size(), 1u);
  EXPECT_EQ(state.quick_queue.front().owner, b.conn);
}

TEST_F(Quick, VisitorInAQuickRoomIsRefusedFromAnotherConnection) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(state.rooms.size(), 1u);
  EXPECT_EQ(queue(c, request(1, "Alpha", {map("SCG01EA", 1)})), "Quick Multiplayer is already open in another tab");
  // The seated browser itself must leave first.
  EXPECT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), "Leave your current room first");
  EXPECT_TRUE(state.quick_queue.empty());
}

TEST_F(Quick, RepeatedQueueReplacesTheEntryAndRestartsItsWait) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG09EA", 9)})), kOk);
  const auto first_id = state.quick_queue.front().entry_id;
  clock.advance(std::chrono::seconds(30));
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG02EA", 2)})), kOk);
  ASSERT_EQ(state.quick_queue.size(), 2u);
  const auto& entry = state.quick_queue.back();
  EXPECT_EQ(entry.owner, a.conn);
  EXPECT_NE(entry.entry_id, first_id);
  EXPECT_EQ(entry.entry_id.size(), 32u);
  EXPECT_EQ(entry.queued_at, clock.now());
  EXPECT_EQ(entry.games[0].maps, (std::vector<wire::QuickMap>{map("SCG02EA", 2)}));
  // b is now the older entry and is tried first.
  run_matchmaker(state);
  EXPECT_EQ(queued_visitors(), (std::vector<std::string>{visitor_id(2), visitor_id(1)}));
}

TEST_F(Quick, TheQueueHoldsAtMost128Browsers) {
  std::vector<Browser> waiting(128);
  for (unsigned i = 0; i < waiting.size(); ++i)  // every browser has its own map: nobody pairs
    ASSERT_EQ(queue(waiting[i], request(i + 1, "P", {map("M", i + 1)}, {map("R", 1000 + i)})), kOk) << i;
  EXPECT_EQ(queue(a, request(500, "Late", {map("M", 1)})), "Quick Multiplayer queue is full");
  EXPECT_EQ(state.quick_queue.size(), 128u);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_TRUE(texts(a.conn).empty());
  // A browser already waiting may still replace its own entry.
  EXPECT_EQ(queue(waiting[5], request(6, "P", {map("M", 7000)}, {map("R", 7001)})), kOk);
  EXPECT_EQ(state.quick_queue.size(), 128u);
}

TEST_F(Quick, InvalidRequestsAndSeatedCallers) {
  auto one_option = request(1, "Alpha", {map("SCG01EA", 1)});
  one_option.games.pop_back();
  auto two_ra = request(1, "Alpha", {map("SCG01EA", 1)});
  two_ra.games[0].game = "ra";
  auto ts = request(1, "Alpha", {map("SCG01EA", 1)});
  ts.games[1].game = "ts";
  for (auto* q : {&one_option, &two_ra, &ts})
    EXPECT_EQ(queue(a, *q), "Invalid quick matchmaking identity or maps");
  EXPECT_TRUE(state.quick_queue.empty());
  EXPECT_TRUE(texts(a.conn).empty());

  ASSERT_EQ(run(b, create_command("Bravo")), kOk);
  EXPECT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), "Leave your current room first");

  state.community_relay = true;
  EXPECT_EQ(queue(c, request(3, "Charlie", {map("SCG01EA", 1)})), "Quick matchmaking is unavailable on community relays");
  EXPECT_TRUE(state.quick_queue.empty());
}

TEST_F(Quick, JoinerWithTheHostsNameInOtherCaseGetsASuffix) {
  ASSERT_EQ(queue(a, request(1, "Commander11", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(queue(b, request(2, "COMMANDER11", {map("SCG01EA", 1)})), kOk);
  const auto* room = room_of(b.conn);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->players.at(1).name, "Commander11");
  EXPECT_EQ(room->players.at(2).name, "COMMANDER-2");
}

TEST_F(Quick, HostLeavingSendsTheOtherBackAheadOfLaterBrowsers) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1), map("SCG02EA", 2)})), kOk);
  ASSERT_EQ(state.rooms.size(), 1u);
  const std::string code = state.rooms.begin()->first;
  clock.advance(std::chrono::seconds(1));
  // Charlie queues later with a map only a newcomer shares.
  ASSERT_EQ(queue(c, request(3, "Charlie", {map("SCG03EA", 3)})), kOk);
  texts(a.conn), texts(b.conn);

  ASSERT_EQ(run(a, wire::cmd::Leave{}), kOk);
  EXPECT_FALSE(lobby::find_room(state, code));
  EXPECT_EQ(quick_messages(b.conn, "quick_wait"), std::vector<std::string>{std::string(kOpponentLeft)});
  EXPECT_TRUE(quick_messages(a.conn, "quick_wait").empty());
  EXPECT_EQ(queued_visitors(), (std::vector<std::string>{visitor_id(3), visitor_id(2)}));

  // Delta shares maps with both; Bravo kept its first queue time and goes first.
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(queue(d, request(4, "Delta", {map("SCG02EA", 2), map("SCG03EA", 3)})), kOk);
  const auto* room = room_of(d.conn);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->players.at(1).owner, b.conn);  // the older entry hosts
  EXPECT_EQ(room->settings.map, "SCG02EA");
  EXPECT_EQ(queued_visitors(), std::vector<std::string>{visitor_id(3)});
}

TEST_F(Quick, PreparationTimeoutBlamesTheFirstPlayerNotReady) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), kOk);
  texts(a.conn), texts(b.conn);
  clock.advance(std::chrono::seconds(120));
  lobby::run_sweep(state);
  ASSERT_EQ(state.rooms.size(), 1u);  // 120 s is still allowed
  clock.advance(std::chrono::seconds(1));
  lobby::run_sweep(state);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_EQ(quick_messages(a.conn, "quick_error"),
            std::vector<std::string>{"Map preparation timed out. Please try Quick Multiplayer again."});
  EXPECT_EQ(quick_messages(b.conn, "quick_wait"), std::vector<std::string>{std::string(kOpponentLeft)});
  EXPECT_EQ(queued_visitors(), std::vector<std::string>{visitor_id(2)});
}

TEST_F(Quick, PreparationTimeoutBlamesTheOneWhoIsNotReady) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(run(a, wire::cmd::Ready{true, hash(1)}), kOk);
  texts(a.conn), texts(b.conn);
  clock.advance(std::chrono::seconds(121));
  lobby::run_sweep(state);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_EQ(quick_messages(b.conn, "quick_error").size(), 1u);
  EXPECT_EQ(queued_visitors(), std::vector<std::string>{visitor_id(1)});
}

TEST_F(Quick, AFullReadyQuickRoomStartsByItself) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), kOk);
  EXPECT_EQ(run(a, wire::cmd::Configure{valid_settings()}), "Quick match settings are automatic");
  ASSERT_EQ(run(a, wire::cmd::Ready{true, hash(1)}), kOk);
  texts(a.conn), texts(b.conn);
  ASSERT_EQ(run(b, wire::cmd::Ready{true, hash(1)}), kOk);
  const auto* room = room_of(a.conn);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->phase, lobby::Phase::playing);
  EXPECT_FALSE(room->quick_entries);
  for (const auto& conn : {a.conn, b.conn}) EXPECT_TRUE(last_event(conn, "start")) << "both players start";
  // Once started, a quick room is an ordinary match: losing a player keeps its seat.
  lobby::connection_ended(state, b.conn);
  EXPECT_TRUE(room_of(a.conn));
  EXPECT_TRUE(state.quick_queue.empty());
}

TEST_F(Quick, DisconnectCleansTheQueueAndDissolvesAQuickLobby) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  lobby::connection_ended(state, a.conn);
  a.conn->close();
  EXPECT_TRUE(state.quick_queue.empty());

  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(queue(c, request(3, "Charlie", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(state.rooms.size(), 1u);
  texts(b.conn);
  lobby::connection_ended(state, c.conn);  // the joiner's tab closes in the lobby
  c.conn->close();
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_EQ(quick_messages(b.conn, "quick_wait"), std::vector<std::string>{std::string(kOpponentLeft)});
  EXPECT_EQ(queued_visitors(), std::vector<std::string>{visitor_id(2)});
}

TEST_F(Quick, EndedConnectionsLeaveTheQueueBeforePairing) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  a.conn->close();  // the task ended before its clean-up ran
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), kOk);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_EQ(queued_visitors(), std::vector<std::string>{visitor_id(2)});
}

TEST_F(Quick, FailedCreateDropsTheCreatorAndRequeuesThePartner) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG09EA", 9)})), kOk);
  texts(a.conn);
  // Alpha's tab is too slow to take its `joined` event, so its room cannot be made.
  for (std::size_t i = 0; i < OutboundQueue::kCapacity; ++i) ASSERT_TRUE(queue_message(a.conn, Message::text(make_payload("x"))));
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG09EA", 9)})), kOk);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_FALSE(lobby::find_seat(state, a.conn));  // no stray room left behind
  EXPECT_EQ(queued_visitors(), std::vector<std::string>{visitor_id(2)});
  EXPECT_EQ(quick_messages(b.conn, "quick_wait"), std::vector<std::string>{std::string(kFinding)});

  // With room to spare, the creator is told why it left the queue.
  a = Browser{};
  state.quick_queue.clear();
  // An empty map id is accepted in the queue but cannot name a room's map.
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("", 9)}, {map("", 10)})), kOk);
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("", 9)}, {map("", 10)})), kOk);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_EQ(quick_messages(a.conn, "quick_error"),
            std::vector<std::string>{"Unable to create a quick match. Please try again."});
  EXPECT_EQ(queued_visitors(), std::vector<std::string>{visitor_id(2)});
}

TEST_F(Quick, FailedJoinDissolvesTheRoomAndRequeuesBoth) {
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  texts(a.conn);
  clock.advance(std::chrono::seconds(1));
  // Bravo's tab is too slow to take its `joined` event.
  for (std::size_t i = 0; i < OutboundQueue::kCapacity; ++i) ASSERT_TRUE(queue_message(b.conn, Message::text(make_payload("x"))));
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), kOk);
  EXPECT_TRUE(state.rooms.empty());
  EXPECT_FALSE(lobby::find_seat(state, a.conn));
  EXPECT_FALSE(lobby::find_seat(state, b.conn));
  EXPECT_EQ(quick_messages(a.conn, "quick_wait"), std::vector<std::string>{std::string(kUnavailable)});
  // Both are back: Bravo by the dissolution, then Alpha, each with its first queue time.
  EXPECT_EQ(queued_visitors(), (std::vector<std::string>{visitor_id(2), visitor_id(1)}));
  run_matchmaker(state);  // still too slow: the same thing again, nothing lost
  EXPECT_EQ(state.quick_queue.size(), 2u);
  drain(b.conn);
  run_matchmaker(state);
  ASSERT_TRUE(room_of(a.conn));
  EXPECT_EQ(room_of(a.conn), room_of(b.conn));
  EXPECT_EQ(room_of(a.conn)->players.at(1).owner, a.conn);  // the older entry hosts
}

TEST_F(Quick, NobodyIsPairedWhile64RoomsExist) {
  std::vector<Browser> hosts(64);
  for (auto& h : hosts) ASSERT_EQ(run(h, create_command("Host")), kOk);
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), kOk);
  EXPECT_EQ(state.quick_queue.size(), 2u);
  ASSERT_EQ(run(hosts[0], wire::cmd::Leave{}), kOk);
  run_matchmaker(state);
  EXPECT_TRUE(state.quick_queue.empty());
  EXPECT_EQ(room_of(a.conn), room_of(b.conn));
}

TEST_F(Quick, ABrowserSeatedElsewhereIsNotPairedOverAndOver) {
  std::vector<Browser> hosts(64);
  for (auto& h : hosts) ASSERT_EQ(run(h, create_command("Host")), kOk);
  ASSERT_EQ(queue(a, request(1, "Alpha", {map("SCG01EA", 1)})), kOk);
  ASSERT_EQ(queue(b, request(2, "Bravo", {map("SCG01EA", 1)})), kOk);
  // While the relay is full, Bravo's tab opens an ordinary room of its own.
  ASSERT_EQ(run(hosts[0], wire::cmd::Leave{}), kOk);
  ASSERT_EQ(run(b, create_command("Bravo")), kOk);
  ASSERT_EQ(run(hosts[1], wire::cmd::Leave{}), kOk);
  texts(a.conn), texts(b.conn);
  for (int tick = 0; tick < 3; ++tick) run_matchmaker(state);
  EXPECT_EQ(state.rooms.size(), 63u);
  EXPECT_TRUE(texts(a.conn).empty());
  EXPECT_EQ(state.quick_queue.size(), 2u);
  // Leaving that room also leaves the queue; Alpha then waits for someone else.
  ASSERT_EQ(run(b, wire::cmd::Leave{}), kOk);
  EXPECT_EQ(queued_visitors(), std::vector<std::string>{visitor_id(1)});
}

}  // namespace
}  // namespace qv::lobby
