// Room-member checks, `publish`, `rename`, `leave`, `remove_player` and the room
// broadcast.
#include "lobby/members.hpp"
#include "lobby/broadcast.hpp"
#include "lobby/membership.hpp"
#include "lobby_test.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using Members = LobbyTest;

// Each case runs against one shared room and expects `check_member` to report the first failing
// rule in the order: seat, room, player, match phase, quick room. The last case shows that
// `quick_allowed` lets a quick room pass, with "<ok>" standing for no error.
TEST_F(Members, MemberChecksInOrder) {
  Browser host;
  const std::string code = open_room(host);
  struct Case {
    const char* what;
    lobby::Seat seat;
    std::function<void()> setup;
    bool quick_allowed;
    std::string error;
  };
  const Case cases[] = {
      {"no seat", std::nullopt, [] {}, false, "Join a room first"},
      {"room gone", lobby::SeatBinding{"gone", 1}, [] {}, false, "Room has closed"},
      {"player gone", lobby::SeatBinding{code, 9}, [] {}, false, "You are no longer in this room"},
      {"match running", host.seat, [&] { room(code).phase = lobby::Phase::playing; }, false,
       "Match settings are locked"},
      {"quick room", host.seat, [&] { room(code).quick_entries.emplace(); }, false,
       "Quick match settings are automatic"},
      {"quick room, ready or start", host.seat, [&] { room(code).quick_entries.emplace(); }, true, "<ok>"},
  };
  for (const auto& c : cases) {
    // Earlier setups change the shared room, so the phase and the quick entries are reset first;
    // otherwise the "quick room" case would still see the playing phase left by the case before
    // it.
    room(code).phase = lobby::Phase::lobby;
    room(code).quick_entries.reset();
    c.setup();
    EXPECT_EQ(text_of(lobby::check_member(state, c.seat, host.conn, c.quick_allowed).error), c.error) << c.what;
  }
}

// The same checks are reached through `run`. A browser without a seat is refused before anything
// else, a quick room blocks `Publish` and `Rename` alike, and a running match blocks `Publish`,
// `Player` and new joins.
TEST_F(Members, MemberCommandsThroughTheDispatcher) {
  Browser host, guest, stranger;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  EXPECT_EQ(text_of(run(stranger, cmd::Rename{"X"})), "Join a room first");
  // Giving `quick_entries` a value is all it takes to make the room count as a quick room.
  room(code).quick_entries.emplace();
  EXPECT_EQ(text_of(run(host, cmd::Publish{true, 2})), "Quick match settings are automatic");
  EXPECT_EQ(text_of(run(guest, cmd::Rename{"New"})), "Quick match settings are automatic");
  room(code).quick_entries.reset();
  room(code).phase = lobby::Phase::playing;
  EXPECT_EQ(text_of(run(host, cmd::Publish{true, 2})), "Match settings are locked");
  EXPECT_EQ(text_of(run(host, cmd::Player{0, 1})), "Match settings are locked");
  Browser late;
  EXPECT_EQ(text_of(run(late, join_command(code, "Late"))), "Match already started");
}

TEST_F(Members, PublishRules) {
  Browser host, guest;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  EXPECT_EQ(text_of(run(guest, cmd::Publish{true, 4})), "Only the host can publish a room");
  // Each of these capacities, including the largest `uint64`, must be rejected; the two checks
  // below confirm the room stays private with its capacity of 6.
  for (std::uint64_t bad : {0ull, 1ull, 7ull, 18446744073709551615ull})
    EXPECT_EQ(text_of(run(host, cmd::Publish{true, bad})), "Invalid room capacity") << bad;
  EXPECT_FALSE(room(code).is_public);
  EXPECT_EQ(room(code).capacity, 6u);
  // The guest's queue is emptied first, so `last_event` can only find the `room` event sent by
  // this publish.
  drain(guest.conn);
  ASSERT_EQ(text_of(run(host, cmd::Publish{true, 2})), "<ok>");
  EXPECT_TRUE(room(code).is_public);
  auto shown = last_event(guest.conn, "room");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->at("public"), true);
  EXPECT_EQ(num(shown->at("capacity")), 2);
}

// Publishing a capacity of 2 succeeds even though three players are seated. The lower capacity
// then refuses a fourth join and stops the match from starting, even with everyone ready.
TEST_F(Members, CapacityBelowHeadCountBlocksJoinAndStart) {
  Browser host, a, b, late;
  const std::string code = open_room(host);
  take_seat(a, code, "A");
  take_seat(b, code, "B");
  ASSERT_EQ(text_of(run(host, cmd::Publish{true, 2})), "<ok>");
  EXPECT_EQ(text_of(run(late, join_command(code, "Late"))), "Room is full");
  all_ready({&host, &a, &b});
  EXPECT_EQ(text_of(run(host, cmd::Start{})),
            "At least two participants, within map capacity, and all human players ready are required");
}

// A 12-character name and a lone space are both invalid, and "HOST" clashes with "Host" regardless
// of case. None of these failed renames changes the stored name.
TEST_F(Members, RenameRules) {
  Browser host, guest;
  const std::string code = open_room(host, "Host");
  take_seat(guest, code, "Guest");
  all_ready({&host, &guest});
  EXPECT_EQ(text_of(run(guest, cmd::Rename{"Twelve_bytes"})), "Invalid commander name");
  EXPECT_EQ(text_of(run(guest, cmd::Rename{" "})), "Invalid commander name");
  EXPECT_EQ(text_of(run(guest, cmd::Rename{"HOST"})), "Commander name is already taken");
  EXPECT_EQ(player(code, 2).name, "Guest");
  // A new spelling of one's own name is no clash; readiness is kept.
  ASSERT_EQ(text_of(run(guest, cmd::Rename{"GUEST"})), "<ok>");
  EXPECT_EQ(player(code, 2).name, "GUEST");
  EXPECT_TRUE(player(code, 1).ready);
  EXPECT_TRUE(player(code, 2).ready);
}

// A browser without a seat still gets "<ok>" and exactly one `left` event, and the room is
// untouched. `End` behaves the same way, adding one more `left` event after `texts` has drained
// the queue. Once the outbound queue is full, `Leave` fails with "Slow connection".
TEST_F(Members, LeaveWithoutASeatJustAnswersLeft) {
  Browser host, loner;
  const std::string code = open_room(host);
  ASSERT_EQ(text_of(run(loner, cmd::Leave{})), "<ok>");
  EXPECT_EQ(texts(loner.conn), std::vector<std::string>{R"({"type":"left"})"});
  EXPECT_EQ(room(code).players.size(), 1u);
  ASSERT_EQ(text_of(run(loner, cmd::End{})), "<ok>");
  EXPECT_EQ(events_of(loner.conn, "left").size(), 1u);
  fill(loner.conn);
  EXPECT_EQ(text_of(run(loner, cmd::Leave{})), "Slow connection");
}

// Player 2 leaves first, so when the host ends, the lowest remaining id is 3, not 2. Every
// remaining player, including those who were ready, is unreadied, and the `room` event shows the
// new host and two players.
TEST_F(Members, HostLeavingHandsOverToLowestIdAndUnreadies) {
  Browser host, a, b, c;
  const std::string code = open_room(host);
  take_seat(a, code, "A");
  take_seat(b, code, "B");
  take_seat(c, code, "C");
  ASSERT_EQ(text_of(run(a, cmd::Leave{})), "<ok>");
  all_ready({&host, &b, &c});
  ASSERT_EQ(text_of(run(host, cmd::End{})), "<ok>");
  EXPECT_FALSE(host.seat);
  EXPECT_EQ(room(code).host, 3);
  for (const auto& [id, p] : room(code).players) EXPECT_FALSE(p.ready) << id;
  auto seen = last_event(c.conn, "room");
  ASSERT_TRUE(seen);
  EXPECT_EQ(num(seen->at("host")), 3);
  EXPECT_EQ(seen->at("players").as_array().size(), 2u);
}

// Once the last player leaves, the room is deleted, so a later lookup of its code finds nothing.
TEST_F(Members, LastPlayerLeavingClosesTheRoom) {
  Browser host, asker;
  const std::string code = open_room(host);
  ASSERT_EQ(text_of(run(host, cmd::Leave{})), "<ok>");
  EXPECT_FALSE(state.rooms.contains(code));
  EXPECT_EQ(text_of(run(asker, cmd::Lookup{code})), "Room not found");
}

// Leaving during a match puts the player's id into `departed` instead of closing the seat. Each
// remaining player gets a `peer_left` event whose `deliveryHorizon` comes from that recipient's
// own `transport.last_assigned`, 41 for the host and 7 for player 3. The leaver gets no such
// event.
TEST_F(Members, RemovalDuringAMatchIsDepartedAndAnnounced) {
  Browser host, a, b;
  const std::string code = open_room(host);
  take_seat(a, code, "A");
  take_seat(b, code, "B");
  all_ready({&host, &a, &b});
  ASSERT_EQ(text_of(run(host, cmd::Start{})), "<ok>");
  player(code, 1).transport.last_assigned = 41;
  player(code, 3).transport.last_assigned = 7;
  for (auto* x : {&host, &a, &b}) drain(x->conn);

  ASSERT_EQ(text_of(run(a, cmd::Leave{})), "<ok>");
  EXPECT_EQ(room(code).departed, (std::set<std::uint16_t>{2}));
  auto to_host = last_event(host.conn, "peer_left");
  ASSERT_TRUE(to_host);
  EXPECT_EQ(num(to_host->at("peer")), 2);
  EXPECT_EQ(to_host->at("name"), "A");
  EXPECT_EQ(to_host->at("match"), room(code).match_id->c_str());
  EXPECT_EQ(num(to_host->at("deliveryHorizon")), 41);
  EXPECT_EQ(num(last_event(b.conn, "peer_left")->at("deliveryHorizon")), 7);
  EXPECT_FALSE(last_event(a.conn, "peer_left"));
  // Readiness is not touched once the match runs.
  EXPECT_TRUE(player(code, 1).ready);
}

// Calling `remove_player` directly shows that removing the host mid-match passes the host role to
// player 2. Removing the last player closes the room, and a further call on the closed room does
// nothing.
TEST_F(Members, RemovingTheHostDuringAMatchKeepsTheRoomAlive) {
  Browser host, a;
  const std::string code = open_room(host);
  take_seat(a, code, "A");
  all_ready({&host, &a});
  ASSERT_EQ(text_of(run(host, cmd::Start{})), "<ok>");
  lobby::remove_player(state, code, 1);
  EXPECT_EQ(room(code).host, 2);
  lobby::remove_player(state, code, 2);
  EXPECT_FALSE(state.rooms.contains(code));
  lobby::remove_player(state, code, 2);  // room gone: nothing happens
}

// `broadcast_room` builds the payload once. All three queues hold a message pointing at the same
// data buffer, which the pointer comparisons below check.
TEST_F(Members, BroadcastSharesOneBufferBetweenRecipients) {
  Browser host, a, b;
  const std::string code = open_room(host);
  take_seat(a, code, "A");
  take_seat(b, code, "B");
  for (auto* x : {&host, &a, &b}) drain(x->conn);
  lobby::broadcast_room(state, code);
  auto m1 = drain(host.conn), m2 = drain(a.conn), m3 = drain(b.conn);
  ASSERT_EQ(m1.size(), 1u);
  ASSERT_EQ(m2.size(), 1u);
  ASSERT_EQ(m3.size(), 1u);
  EXPECT_EQ(m1[0].data.get(), m2[0].data.get());
  EXPECT_EQ(m1[0].data.get(), m3[0].data.get());
}

// The first broadcast reaches everyone and still shows player 2 as connected. Player 2's full
// queue then marks it disconnected and unready, with 180000 ms left to reconnect, and a second
// `room` event goes out. That is why the host and the third player each see two events.
TEST_F(Members, BroadcastRepeatsWhenAQueueIsFull) {
  Browser host, slow, third;
  const std::string code = open_room(host);
  take_seat(slow, code, "Slow");
  take_seat(third, code, "Third");
  all_ready({&host, &slow, &third});
  for (auto* x : {&host, &slow, &third}) drain(x->conn);
  fill(slow.conn);
  lobby::broadcast_room(state, code);
  auto seen = events_of(host.conn, "room");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("players").as_array()[1].at("connected"), true);
  const auto& marked = seen[1].at("players").as_array()[1].as_object();
  EXPECT_EQ(marked.at("connected"), false);
  EXPECT_EQ(marked.at("ready"), false);
  EXPECT_EQ(num(marked.at("reconnectRemainingMs")), 180000);
  EXPECT_EQ(events_of(third.conn, "room").size(), 2u);
  EXPECT_TRUE(player(code, 2).disconnected_at);
  EXPECT_FALSE(player(code, 2).ready);
}

// The host was created with side 1 and color 3, and the guest's `last_assigned` is set to 12. The
// `room` event must carry all of these, and the host's `reconnectRemainingMs` is null because the
// host is connected.
TEST_F(Members, RoomEventShowsEveryPlayerField) {
  Browser host, guest;
  auto create = create_command("Host");
  create.side = 1;
  create.color = 3;
  ASSERT_EQ(text_of(run(host, create)), "<ok>");
  const std::string code = host.seat->room;
  take_seat(guest, code, "Guest");
  player(code, 2).transport.last_assigned = 12;
  lobby::broadcast_room(state, code);
  auto seen = last_event(host.conn, "room");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at("room"), code.c_str());
  EXPECT_EQ(num(seen->at("protocol")), 1);
  EXPECT_EQ(seen->at("quick"), false);
  EXPECT_EQ(seen->at("phase"), "lobby");
  EXPECT_EQ(seen->at("game"), "td");
  const auto& players = seen->at("players").as_array();
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(num(players[0].at("id")), 1);
  EXPECT_EQ(num(players[0].at("side")), 1);
  EXPECT_EQ(num(players[0].at("color")), 3);
  EXPECT_EQ(players[0].at("reconnectRemainingMs"), nullptr);
  EXPECT_EQ(players[1].at("name"), "Guest");
  EXPECT_EQ(num(players[1].at("deliveryHorizon")), 12);
}

}  // namespace
}  // namespace qv::testing
