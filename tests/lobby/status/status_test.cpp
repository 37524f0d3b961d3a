// The status summary: who is online and choosing, what is played where, and which
// public rooms wait for players.
#include "status_fixture.hpp"
#include "lobby/rooms.hpp"
#include "wire/events.hpp"

using namespace std::chrono_literals;
using qv::ConnHandle;
using qv::testing::room_code;
using qv::testing::StatusTest;
using qv::testing::visitor_id;
namespace json = boost::json;

namespace {

using SummaryTest = StatusTest;

// Looks up the currentGames entry whose "id" equals `id` and returns a pointer to it, or nullptr
// when none matches. Callers use nullptr to show a game is absent. The pointer points into `s`, so
// `s` must outlive it.
const json::object* find_game(const json::object& s, std::string_view id) {
  for (const auto& g : s.at("currentGames").as_array())
    if (g.as_object().at("id").as_string() == id) return &g.as_object();
  return nullptr;
}

// A fixed battle code. Once a room is published, the summary writes it out as version 1, game td,
// code ABCD-EFGH, minPlayers 2 and kit classic.
qv::wire::BattleCode battle_code() {
  return qv::wire::BattleCode{1, "td", "ABCD-EFGH", 2, "classic"};
}

// The whole summary is compared as text. Every count is zero, currentGames and rooms are empty,
// and games and waiting each have an entry for ra, td and ts. Keys appear in sorted order at every
// level.
TEST_F(SummaryTest, EmptyRelayHasEveryMemberAtZero) {
  EXPECT_EQ(qv::lobby::build_status(state),
            R"({"alertSubscribers":0,"choosingGame":0,"currentGames":[],)"
            R"("games":{"ra":{"lobby":0,"playing":0,"singlePlayer":0},"td":{"lobby":0,"playing":0,"singlePlayer":0},)"
            R"("ts":{"lobby":0,"playing":0,"singlePlayer":0}},"multiplayer":0,"multiplayerPlaying":0,)"
            R"("multiplayerWaiting":0,"online":0,"rooms":[],"type":"status","waiting":{"ra":0,"td":0,"ts":0}})");
}

// Presence is counted per visitor, not per connection. Visitor 1's two connections plus visitor
// 2's one give online 2. Neither visitor has reported activity, so both count as choosing and no
// current game is listed.
TEST_F(SummaryTest, PresenceOnlyBrowserIsOnlineAndChoosing) {
  present(visitor_id(1));
  present(visitor_id(1));
  present(visitor_id(2));
  const auto s = status();
  EXPECT_EQ(num(s.at("online")), 2);
  EXPECT_EQ(num(s.at("choosingGame")), 2);
  EXPECT_TRUE(s.at("currentGames").as_array().empty());
}

// In each case every tab belongs to visitor 1. The visitor is choosing only when all its tabs are
// in the launcher, with or without a game named. Any editor, mission or multiplayer tab takes it
// out of choosingGame.
TEST_F(SummaryTest, ChoosingCountsVisitorsWithNothingButTheLauncher) {
  struct Tab {
    std::string mode;
    std::optional<std::string> game, mission;
  };
  struct Case {
    const char* what;
    std::vector<Tab> tabs;
    bool choosing;
  };
  const Case cases[] = {
      {"launcher only", {{"launcher", {}, {}}}, true},
      {"launcher with a game", {{"launcher", "ra", {}}}, true},
      {"editor", {{"editor", "ts", {}}}, false},
      {"launcher and a mission", {{"launcher", {}, {}}, {"singleplayer", "td", "scg01ea"}}, false},
      {"multiplayer", {{"multiplayer", "td", {}}}, false},
  };
  for (const auto& c : cases) {
    // Clearing first keeps the tabs of the previous case from adding to this one.
    state.visitors.clear();
    for (const auto& t : c.tabs) ASSERT_EQ(report(present(visitor_id(1)), t.mode, t.game, t.mission), qv::lobby::kOk);
    EXPECT_EQ(num(status().at("choosingGame")), c.choosing ? 1 : 0) << c.what;
  }
}

// A report counts for less than 25 s. At 24.999 s it still counts as single-player. At exactly 25
// s it stops counting, even though the record is still stored. The visitor then falls back to
// choosing.
TEST_F(SummaryTest, StaleReportStopsCountingBeforeTheSweepRemovesIt) {
  const ConnHandle c = present(visitor_id(1));
  ASSERT_EQ(report(c, "singleplayer", "ra", "scu01ea"), qv::lobby::kOk);
  auto s = status();
  EXPECT_EQ(num(s.at("games").at("ra").at("singlePlayer")), 1);
  EXPECT_EQ(num(s.at("choosingGame")), 0);

  clock.advance(24s + 999ms);
  EXPECT_EQ(num(status().at("games").at("ra").at("singlePlayer")), 1);

  clock.advance(1ms);  // 25 s after the last report; the record is still stored
  s = status();
  ASSERT_EQ(state.visitors.activity().at(visitor_id(1)).size(), 1u);
  EXPECT_EQ(num(s.at("games").at("ra").at("singlePlayer")), 0);
  EXPECT_TRUE(s.at("currentGames").as_array().empty());
  EXPECT_EQ(num(s.at("choosingGame")), 1);
}

// One connection is closed. The other is replaced when visitor 2 registers again on a new
// connection and the old one is forgotten. Neither report adds to td's single-player count, yet
// both visitors are still counted as choosing.
TEST_F(SummaryTest, RecordOfEndedOrMovedConnectionDoesNotCount) {
  const ConnHandle ended = present(visitor_id(1));
  const ConnHandle moved = present(visitor_id(2));
  ASSERT_EQ(report(ended, "singleplayer", "td", "a"), qv::lobby::kOk);
  ASSERT_EQ(report(moved, "singleplayer", "td", "b"), qv::lobby::kOk);
  ended->close();
  state.visitors.register_connection(visitor_id(2), connection(), clock.now());
  state.visitors.forget_connection(moved);  // `moved` registered another visitor
  const auto s = status();
  EXPECT_EQ(num(s.at("games").at("td").at("singlePlayer")), 0);
  EXPECT_EQ(num(s.at("choosingGame")), 2);
}

// One visitor with three connections counts once, under its newest report. The td report is 2 s
// older, so ts gets 1 and td 0. Of the two reports at the same later instant, "third" is the one
// shown.
TEST_F(SummaryTest, SinglePlayerVisitorCountsOnceWithItsLatestMission) {
  const std::string visitor = "ABCDEF0123456789ABCDEF0123456789";  // kept as sent
  const ConnHandle older = present(visitor);
  const ConnHandle newer = present(visitor);
  const ConnHandle same_instant = present(visitor);
  ASSERT_EQ(report(older, "singleplayer", "td", "first"), qv::lobby::kOk);
  clock.advance(2s);
  ASSERT_EQ(report(newer, "singleplayer", "ts", "second"), qv::lobby::kOk);
  ASSERT_EQ(report(same_instant, "singleplayer", "ts", "third"), qv::lobby::kOk);

  auto s = status();
  EXPECT_EQ(num(s.at("games").at("td").at("singlePlayer")), 0);
  EXPECT_EQ(num(s.at("games").at("ts").at("singlePlayer")), 1);
  const auto& games = s.at("currentGames").as_array();
  ASSERT_EQ(games.size(), 1u);
  // Of two reports at the same instant, the later in the list wins.
  EXPECT_EQ(json::serialize(games[0]),
            R"({"game":"ts","id":"6524181f10","map":"third","phase":"singleplayer","players":1})");

  // A tab in a multiplayer room hands the visitor over to the room counts.
  ASSERT_EQ(report(present(visitor), "multiplayer", "ra"), qv::lobby::kOk);
  // After the multiplayer tab, the visitor no longer adds to ts's single-player count and no
  // single-player game is listed.
  s = status();
  EXPECT_EQ(num(s.at("games").at("ts").at("singlePlayer")), 0);
  EXPECT_TRUE(s.at("currentGames").as_array().empty());
}

// A single-player report with no mission is still listed, with a JSON null as its map.
TEST_F(SummaryTest, SinglePlayerWithoutMissionShowsNullMap) {
  ASSERT_EQ(report(present(visitor_id(1)), "singleplayer", "ra"), qv::lobby::kOk);
  const auto s = status();
  const auto& games = s.at("currentGames").as_array();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_TRUE(games[0].at("map").is_null());
}

// A private room is still counted and listed as a current game, but with a null battleCode. It
// adds to multiplayerWaiting and games.td.lobby, but not to waiting.td or rooms. Publishing it
// with capacity 4 fills in the battle code, sets capacity to 4, and adds it to waiting.td and to
// rooms.
TEST_F(SummaryTest, PrivateRoomIsPlayedButNotAdvertisedUntilPublished) {
  const std::string code = room_code(1);
  auto& room = add_room(code, "td", 1);
  room.settings.battle_code = battle_code();

  auto s = status();
  // The room's current-game id. It stays the same before and after publishing, since both lookups
  // use it.
  const json::object* entry = find_game(s, "1977fe78ef");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->at("battleCode").is_null());
  EXPECT_EQ(entry->at("phase"), "lobby");
  EXPECT_EQ(num(entry->at("players")), 1);
  EXPECT_EQ(num(entry->at("capacity")), 6);
  EXPECT_EQ(entry->at("map").as_string(), room.settings.map);
  EXPECT_TRUE(s.at("rooms").as_array().empty());
  EXPECT_EQ(num(s.at("waiting").at("td")), 0);
  EXPECT_EQ(num(s.at("multiplayerWaiting")), 1);
  EXPECT_EQ(num(s.at("games").at("td").at("lobby")), 1);

  // The host's seat: this room, player id 1. It is passed with player 1's own connection, so the
  // publish comes from the host.
  qv::lobby::Seat host_seat = qv::lobby::SeatBinding{code, 1};
  ASSERT_EQ(qv::lobby::handle_publish(state, host_seat, room.players.at(1).owner, qv::wire::cmd::Publish{true, 4}),
            qv::lobby::kOk);
  s = status();
  entry = find_game(s, "1977fe78ef");
  ASSERT_NE(entry, nullptr);
  const std::string written_code =
      R"({"code":"ABCD-EFGH","game":"td","kit":"classic","minPlayers":2,"version":1})";
  EXPECT_EQ(json::serialize(entry->at("battleCode")), written_code);
  EXPECT_EQ(num(entry->at("capacity")), 4);
  EXPECT_EQ(num(s.at("waiting").at("td")), 1);
  const auto& rooms = s.at("rooms").as_array();
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(json::serialize(rooms[0]), R"({"battleCode":)" + written_code + R"(,"engine":")" +
                                           std::string(64, 'e') + R"(","game":"td","host":"Player1","map":")" +
                                           room.settings.map + R"(","room":")" + code + R"("})");
}

// Each case starts from a single three-player ra room that counts as waiting until changed. "full"
// lowers capacity to the player count, and "private" clears is_public. A room waits only while
// public, in the lobby, not full, and with its host seat connected on an open connection. Only the
// seat named by `host` matters: another seat's disconnection, or the closed connection of a seat
// that is no longer host, leaves it waiting.
TEST_F(SummaryTest, OnlyOpenPublicRoomsWait) {
  struct Case {
    const char* what;
    void (*change)(qv::lobby::Room&);
    bool waiting;
  };
  const Case cases[] = {
      {"open", [](qv::lobby::Room&) {}, true},
      {"full", [](qv::lobby::Room& r) { r.capacity = 3; }, false},
      {"host disconnected", [](qv::lobby::Room& r) { r.players.at(1).disconnected_at = qv::Instant{}; }, false},
      {"host connection ended", [](qv::lobby::Room& r) { r.players.at(1).owner->close(); }, false},
      {"host is another seat", [](qv::lobby::Room& r) { r.host = 2; r.players.at(1).owner->close(); }, true},
      {"other player disconnected", [](qv::lobby::Room& r) { r.players.at(2).disconnected_at = qv::Instant{}; },
       true},
      {"private", [](qv::lobby::Room& r) { r.is_public = false; }, false},
      {"playing", [](qv::lobby::Room& r) { r.phase = qv::lobby::Phase::playing; }, false},
  };
  for (const auto& c : cases) {
    // Clearing the rooms keeps each case to one room, so a count of 1 can only come from this
    // case's room.
    state.rooms.clear();
    c.change(add_room(room_code(1), "ra", 3, true, 4));
    const auto s = status();
    EXPECT_EQ(num(s.at("waiting").at("ra")), c.waiting ? 1 : 0) << c.what;
    EXPECT_EQ(s.at("rooms").as_array().size(), c.waiting ? 1u : 0u) << c.what;
  }
}

// Only seats that are connected and whose connection is open are counted. The lobby room keeps 1
// of its 3 seats, giving multiplayerWaiting 1. The match keeps both seats, giving
// multiplayerPlaying 2. The deserted match keeps none. So multiplayer is 1 + 2 = 3.
TEST_F(SummaryTest, RoomsCountConnectedSeatsOnly) {
  auto& lobby = add_room(room_code(1), "ts", 3);
  lobby.players.at(2).disconnected_at = clock.now();
  lobby.players.at(3).owner->close();  // lost, not yet handed to the reconnect window
  auto& match = add_room(room_code(2), "ts", 2);
  match.phase = qv::lobby::Phase::playing;
  match.match_id = std::string(32, 'f');
  auto& deserted = add_room(room_code(3), "ra", 2);
  deserted.phase = qv::lobby::Phase::playing;
  for (auto& [id, p] : deserted.players) p.disconnected_at = clock.now();

  const auto s = status();
  EXPECT_EQ(num(s.at("multiplayerWaiting")), 1);
  EXPECT_EQ(num(s.at("multiplayerPlaying")), 2);
  EXPECT_EQ(num(s.at("multiplayer")), 3);
  EXPECT_EQ(num(s.at("games").at("ts").at("lobby")), 1);
  EXPECT_EQ(num(s.at("games").at("ts").at("playing")), 2);
  EXPECT_EQ(num(s.at("games").at("ra").at("playing")), 0);
  // The deserted match still exists but is not shown as a current game.
  EXPECT_EQ(state.rooms.size(), 3u);
  const auto& games = s.at("currentGames").as_array();
  ASSERT_EQ(games.size(), 2u);
  for (const auto& g : games) EXPECT_EQ(g.at("game"), "ts");
  EXPECT_EQ(find_game(s, qv::wire::current_game_id("room", room_code(3))), nullptr);
}

// Four rooms alternate td/ra and four single-player visitors alternate ts/ra, giving 8 current
// games. Each id is 10 lowercase hex characters. The check on each neighbouring pair uses a strict
// less-than on (game, id), so the order is sorted and no two entries share both.
TEST_F(SummaryTest, CurrentGamesAreSortedByGameThenIdWithStableIds) {
  for (int i = 1; i <= 4; ++i) add_room(room_code(i), i % 2 ? "td" : "ra", 1);
  for (int i = 1; i <= 4; ++i)
    ASSERT_EQ(report(present(visitor_id(i)), "singleplayer", i % 2 ? "ts" : "ra", "m"), qv::lobby::kOk);

  const auto first = status();
  const auto& games = first.at("currentGames").as_array();
  ASSERT_EQ(games.size(), 8u);
  for (std::size_t i = 0; i < games.size(); ++i) {
    const std::string id(games[i].at("id").as_string());
    EXPECT_EQ(id.size(), 10u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    if (i == 0) continue;
    const auto key = [](const json::value& g) {
      return std::pair(std::string(g.at("game").as_string()), std::string(g.at("id").as_string()));
    };
    EXPECT_LT(key(games[i - 1]), key(games[i]));
  }

  // The same rooms and visitors keep their ids in later summaries.
  clock.advance(10s);
  // Adding another room and moving the clock must not change the ids of the entries already
  // listed.
  add_room(room_code(9), "ts", 2);
  const auto later = status();
  for (const auto& g : games) EXPECT_NE(find_game(later, g.at("id").as_string()), nullptr);
}

// A 2-player lobby room and a 6-player match give multiplayer 8, equal to waiting plus playing.
// alertSubscribers stays 0.
TEST_F(SummaryTest, MultiplayerAlwaysAddsUpAndNoOneSubscribes) {
  add_room(room_code(1), "td", 2);
  add_room(room_code(2), "ra", 6, true).phase = qv::lobby::Phase::playing;
  const auto s = status();
  EXPECT_EQ(num(s.at("alertSubscribers")), 0);
  EXPECT_EQ(num(s.at("multiplayer")), num(s.at("multiplayerWaiting")) + num(s.at("multiplayerPlaying")));
  EXPECT_EQ(num(s.at("multiplayer")), 8);
}

}  // namespace
