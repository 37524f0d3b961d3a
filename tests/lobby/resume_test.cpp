// Lost connections, `resume`, the reconnect window and its remaining time.
#include "lobby/connection_lifecycle.hpp"
#include "lobby/resume.hpp"
#include "lobby/broadcast.hpp"
#include "lobby_test.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using namespace std::chrono_literals;

// The fixture gives the host side 5 and color 4 in an ra room, then seats the guest as player 2.
// The tests then change the guest's side and color to show that resuming keeps them.
struct Resume : LobbyTest {
  Browser host, guest;
  std::string code;
  void SetUp() override {
    auto create = create_command("Host", "ra");
    create.side = 5;
    create.color = 4;
    EXPECT_EQ(text_of(run(host, create)), "<ok>");
    code = host.seat->room;
    take_seat(guest, code, "Guest", "ra");
  }
  // The ASSERT here only ends this helper; a failure to start still lets the calling test
  // continue.
  void start_match() {
    all_ready({&host, &guest});
    ASSERT_EQ(text_of(run(host, cmd::Start{})), "<ok>");
  }
  // The browser's tab closes: the connection task's disconnect steps.
  void lose(Browser& b) {
    b.conn->close();
    lobby::connection_ended(state, b.conn);
  }
  // The helper uses the seat's current token. Lobby seats resume with no match id, and match seats
  // must pass the room's `match_id`.
  cmd::Resume resume_of(std::uint16_t id, std::optional<std::string> match = std::nullopt) {
    return cmd::Resume{code, id, player(code, id).resume_token, std::move(match)};
  }
};

// Losing a connection in the lobby clears only that player's readiness and sets `disconnected_at`.
// Other players see the seat as not connected through a room broadcast.
TEST_F(Resume, ConnectionLostPerPhase) {
  all_ready({&host, &guest});
  lose(guest);
  EXPECT_TRUE(player(code, 2).disconnected_at);
  EXPECT_FALSE(player(code, 2).ready);
  EXPECT_TRUE(player(code, 1).ready);  // the others keep their readiness
  auto seen = last_event(host.conn, "room");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at("players").as_array()[1].at("connected"), false);

  // A second loss keeps the first disconnection time.
  const auto first = *player(code, 2).disconnected_at;
  clock.advance(5s);
  // Calling `connection_lost` again without an owner leaves `disconnected_at` unchanged, so the
  // reconnect window still counts from the first loss.
  lobby::connection_lost(state, code, 2);
  EXPECT_EQ(player(code, 2).disconnected_at, first);
}

// When an owner is passed and it is not the seat's current owner, the call changes nothing. An
// unknown seat id or room code is ignored without failing.
TEST_F(Resume, ConnectionLostNeedsTheRequiredOwner) {
  Browser other;
  lobby::connection_lost(state, code, 2, &other.conn);
  EXPECT_FALSE(player(code, 2).disconnected_at);
  lobby::connection_lost(state, code, 9, &guest.conn);  // no such player
  lobby::connection_lost(state, "gone", 2);             // no such room
  lobby::connection_lost(state, code, 2, &guest.conn);
  EXPECT_TRUE(player(code, 2).disconnected_at);
}

// In a running match, readiness survives a lost connection, unlike in the lobby.
TEST_F(Resume, ConnectionLostInAMatchKeepsReadiness) {
  start_match();
  lose(guest);
  EXPECT_TRUE(player(code, 2).disconnected_at);
  EXPECT_TRUE(player(code, 2).ready);
}

// Each refusal comes from a tab with no seat, and the checks apply in this order. An unknown room
// reports an expired window. A lobby seat given a match id is refused. Next comes an unknown
// player id, then the token, which is compared exactly, so case and an empty token both fail. A
// refused resume binds nothing and leaves player 2 owned by the guest.
TEST_F(Resume, RefusalsInOrder) {
  Browser tab;
  const std::string token2 = player(code, 2).resume_token;
  struct Case {
    const char* what;
    cmd::Resume command;
    std::string error;
  };
  const Case cases[] = {
      {"unknown room", {"0123456789abcdef0123456789abcdef", 2, token2, std::nullopt}, "Reconnect window expired"},
      {"lobby seat with a match id", {code, 2, token2, std::string(32, 'a')}, "Match cannot be resumed"},
      {"unknown player", {code, 9, token2, std::nullopt}, "Player is no longer in this match"},
      {"token of another seat", {code, 2, player(code, 1).resume_token, std::nullopt}, "Invalid resume token"},
      {"token in upper case", {code, 2, [&] {
                                 std::string t = token2;
                                 for (auto& ch : t) ch = static_cast<char>(std::toupper(ch));
                                 return t;
                               }(),
                               std::nullopt},
       "Invalid resume token"},
      {"empty token", {code, 2, "", std::nullopt}, "Invalid resume token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(run(tab, c.command)), c.error) << c.what;
    EXPECT_FALSE(tab.seat) << c.what;
    EXPECT_EQ(player(code, 2).owner, guest.conn) << c.what;
  }
  // A connection that already holds a seat is refused before it can take another.
  EXPECT_EQ(text_of(run(host, resume_of(2))), "Leave your current room first");
}

// A match seat resumes only with the room's exact `match_id`; omitting it or passing another
// 32-character id gives the same refusal. The `resumed` event reports the match, the seat id as
// `peer`, and the room code.
TEST_F(Resume, MatchSeatsNeedTheirMatchId) {
  start_match();
  Browser tab;
  const std::string match = *room(code).match_id;
  EXPECT_EQ(text_of(run(tab, resume_of(2))), "Match cannot be resumed");
  EXPECT_EQ(text_of(run(tab, resume_of(2, std::string(32, '0')))), "Match cannot be resumed");
  ASSERT_EQ(text_of(run(tab, resume_of(2, match))), "<ok>");
  auto resumed = last_event(tab.conn, "resumed");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->at("match"), match.c_str());
  EXPECT_EQ(num(resumed->at("peer")), 2);
  EXPECT_EQ(resumed->at("room"), code.c_str());
}

// Resuming 100 s into the 180 s lobby window rebinds the seat to the new connection, clears
// `disconnected_at` and keeps the side and color. Readiness stays off. The new tab gets exactly
// two events, `resumed` with a null match and then the room, and the host sees the seat connected
// again.
TEST_F(Resume, ResumedSeatKeepsItsIdentity) {
  player(code, 2).side = 6;
  player(code, 2).color = 1;
  lose(guest);
  clock.advance(100s);
  Browser reloaded;
  ASSERT_EQ(text_of(run(reloaded, resume_of(2))), "<ok>");
  EXPECT_EQ(reloaded.seat, (lobby::SeatBinding{code, 2}));
  const auto& p = player(code, 2);
  EXPECT_EQ(p.owner, reloaded.conn);
  EXPECT_FALSE(p.disconnected_at);
  EXPECT_FALSE(p.ready);
  auto all = events(reloaded.conn);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("type"), "resumed");
  EXPECT_EQ(all[0].at("match"), nullptr);
  const auto& entry = all[1].at("players").as_array()[1];
  EXPECT_EQ(num(entry.at("id")), 2);
  EXPECT_EQ(entry.at("name"), "Guest");
  EXPECT_EQ(num(entry.at("side")), 6);
  EXPECT_EQ(num(entry.at("color")), 1);
  EXPECT_EQ(entry.at("connected"), true);
  EXPECT_EQ(entry.at("reconnectRemainingMs"), nullptr);
  EXPECT_EQ(last_event(host.conn, "room")->at("players").as_array()[1].at("connected"), true);
}

// At 179 s the sweep keeps the seat. At exactly 180 s the seat is gone before the resume is
// answered. The room still exists, so the answer is "no longer in this match" rather than an
// expired window.
TEST_F(Resume, LobbyWindowIs180Seconds) {
  lose(guest);
  clock.advance(179s);
  lobby::run_sweep(state);
  EXPECT_TRUE(room(code).players.contains(2));
  const std::string token = player(code, 2).resume_token;
  clock.advance(1s);
  Browser late;
  EXPECT_EQ(text_of(run(late, cmd::Resume{code, 2, token, std::nullopt})), "Player is no longer in this match");
  EXPECT_FALSE(room(code).players.contains(2));
}

// The match window ends at exactly 20 000 ms. The removed seat is recorded in `departed`, and the
// remaining player gets `peer_left`. Once the host is also lost and its own 20 s pass, the room is
// gone and the answer becomes an expired window.
TEST_F(Resume, MatchWindowIs20Seconds) {
  start_match();
  const std::string match = *room(code).match_id;
  const std::string token = player(code, 2).resume_token;
  lose(guest);
  clock.advance(19999ms);
  lobby::run_sweep(state);
  EXPECT_TRUE(room(code).players.contains(2));
  clock.advance(1ms);
  Browser late;
  EXPECT_EQ(text_of(run(late, cmd::Resume{code, 2, token, match})), "Player is no longer in this match");
  EXPECT_EQ(room(code).departed, (std::set<std::uint16_t>{2}));
  EXPECT_TRUE(last_event(host.conn, "peer_left"));
  // Once the whole room is gone the answer changes.
  const std::string token1 = player(code, 1).resume_token;
  lose(host);
  clock.advance(20s);
  EXPECT_EQ(text_of(run(late, cmd::Resume{code, 1, token1, match})), "Reconnect window expired");
}

// The sweep runs before every command but walks the rooms only when a lost seat is
// due: each seat must still go exactly when its own window ends, a lobby seat lost
// first and a match seat lost later alike, however often commands come.
TEST_F(Resume, EachLostSeatGoesAtTheEndOfItsOwnWindowWhileCommandsKeepComing) {
  Browser host2, guest2;
  ASSERT_EQ(text_of(run(host2, create_command("Host2", "ra"))), "<ok>");
  const std::string match_room = host2.seat->room;
  take_seat(guest2, match_room, "Guest2", "ra");
  all_ready({&host2, &guest2});
  ASSERT_EQ(text_of(run(host2, cmd::Start{})), "<ok>");

  // Timeline from the guest's loss at t = 0: guest2 is lost at t = 10 s, so its match seat is due
  // at t = 30 s and the lobby seat at t = 180 s.
  lose(guest);  // the lobby seat: 180 s from now
  clock.advance(10s);
  lose(guest2);  // the match seat: 20 s from now, due first
  // Each step sweeps and then advances 500 ms, so the 19.5 s here takes 39 steps and ends at t =
  // 29.5 s, 500 ms before the match seat is due.
  const auto sweep_until = [&](std::chrono::milliseconds span) {
    for (auto passed = 0ms; passed < span; passed += 500ms) {
      lobby::run_sweep(state);
      clock.advance(500ms);
    }
  };
  // Called 500 ms before the seat's window ends.
  const auto goes_when_its_window_ends = [&](const std::string& room_code, const char* which) {
    lobby::run_sweep(state);
    EXPECT_TRUE(room(room_code).players.contains(2)) << which << ": 500 ms before its window ends";
    clock.advance(499ms);
    lobby::run_sweep(state);
    EXPECT_TRUE(room(room_code).players.contains(2)) << which << ": 1 ms before its window ends";
    clock.advance(1ms);
    lobby::run_sweep(state);
    EXPECT_FALSE(room(room_code).players.contains(2)) << which << ": when its window ends";
  };
  sweep_until(19500ms);
  goes_when_its_window_ends(match_room, "the match seat");
  EXPECT_TRUE(room(code).players.contains(2)) << "the lobby seat has 150 s left";

  // 149.5 s after t = 30 s brings the clock to t = 179.5 s, again 500 ms before the lobby seat's
  // window ends.
  sweep_until(149500ms);
  goes_when_its_window_ends(code, "the lobby seat");
}

// A lost host keeps the host role, so other players still cannot use host commands. After 60 + 120
// = 180 s the host's seat expires and the host role passes to seat 2, and the remaining players
// are told through a room event.
TEST_F(Resume, DisconnectedHostStaysHostUntilItsSeatExpires) {
  Browser third;
  take_seat(third, code, "Third", "ra");
  lose(host);
  clock.advance(60s);
  lobby::run_sweep(state);
  EXPECT_EQ(room(code).host, 1);
  EXPECT_EQ(text_of(run(guest, cmd::Publish{true, 4})), "Only the host can publish a room");
  clock.advance(120s);
  lobby::run_sweep(state);
  EXPECT_FALSE(room(code).players.contains(1));
  EXPECT_EQ(room(code).host, 2);
  EXPECT_EQ(num(last_event(third.conn, "room")->at("host")), 2);
}

// A second tab can take a seat whose first tab is still connected. The first tab's later commands
// are refused and change nothing. Its eventual disconnect no longer marks the seat lost, because
// it is no longer the owner.
TEST_F(Resume, SecondTabTakesTheSeatFromALiveFirstTab) {
  Browser tab2;
  ASSERT_EQ(text_of(run(tab2, resume_of(2))), "<ok>");
  EXPECT_EQ(player(code, 2).owner, tab2.conn);
  EXPECT_EQ(text_of(run(guest, cmd::Ready{true, room(code).settings.map_hash})),
            "Connection no longer owns this player");
  EXPECT_FALSE(player(code, 2).ready);
  // The first tab's end no longer touches the seat it lost.
  lose(guest);
  EXPECT_FALSE(player(code, 2).disconnected_at);
}

// `fill` leaves the new connection unable to take more outgoing messages. The resume is answered
// "Slow connection", yet the takeover stands: the seat is rebound and reconnected, and no room
// broadcast reaches the host.
TEST_F(Resume, SlowConnectionKeepsTheTakeoverWithoutBroadcast) {
  lose(guest);
  drain(host.conn);
  Browser slow;
  fill(slow.conn);
  EXPECT_EQ(text_of(run(slow, resume_of(2))), "Slow connection");
  EXPECT_EQ(player(code, 2).owner, slow.conn);
  EXPECT_FALSE(player(code, 2).disconnected_at);
  EXPECT_FALSE(last_event(host.conn, "room"));
}

// The remaining time is null while the seat is connected. After 5 s 3 ms the lobby window has 180
// 000 − 5 003 = 174 997 ms left. Past the end the value stays at 0 and is never negative, even one
// hour later.
TEST_F(Resume, RemainingReconnectTimeCountsDownFromTheClock) {
  auto remaining = [&]() -> boost::json::value {
    lobby::broadcast_room(state, code);
    return last_event(host.conn, "room")->at("players").as_array()[1].at("reconnectRemainingMs");
  };
  EXPECT_EQ(remaining(), nullptr);
  lose(guest);
  clock.advance(5s + 3ms);
  EXPECT_EQ(num(remaining()), 174997);
  clock.advance(175s);
  EXPECT_EQ(num(remaining()), 0);  // window passed, sweep not yet run: 0, never negative
  const auto& r = room(code);
  const auto& p = r.players.at(2);
  EXPECT_EQ(lobby::reconnect_remaining_ms(r, p, clock.now() + 1h), 0u);
  // In a match the window is 20 s.
  lobby::Room match = r;
  match.phase = lobby::Phase::playing;
  EXPECT_EQ(lobby::reconnect_remaining_ms(match, p, *p.disconnected_at + 5s + 500us), 14999u);
  EXPECT_FALSE(lobby::reconnect_remaining_ms(match, r.players.at(1), clock.now()));
}

}  // namespace
}  // namespace qv::testing
