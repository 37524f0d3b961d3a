// `player`, `ready` and `configure`.
#include "lobby_test.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using Seats = LobbyTest;

// The host holds color 0 and the guest color 1. Cases run in order against the same room, and
// everyone is made ready again before each case. A side above 6 or a color of 6 or more is
// invalid. A color held by another player is taken, but the guest may keep its own color 1 while
// changing side.
TEST_F(Seats, PlayerChecksAndEffect) {
  Browser host, guest;
  auto create = create_command("Host", "ra");
  create.color = 0;
  ASSERT_EQ(text_of(run(host, create)), "<ok>");
  const std::string code = host.seat->room;
  auto j = join_command(code, "Guest", "ra");
  j.color = 1;
  ASSERT_EQ(text_of(run(guest, j)), "<ok>");
  struct Case {
    std::uint8_t side, color;
    std::string result;
  };
  const Case cases[] = {
      {7, 3, "Invalid side or color"}, {0, 6, "Invalid side or color"}, {0, 255, "Invalid side or color"},
      {0, 0, "Color already taken"},   {6, 1, "<ok>"},                  {2, 4, "<ok>"},
  };
  for (const auto& c : cases) {
    all_ready({&host, &guest});
    EXPECT_EQ(text_of(run(guest, cmd::Player{c.side, c.color})), c.result) << int(c.side) << "/" << int(c.color);
    const bool applied = c.result == "<ok>";
    if (applied) {
      EXPECT_EQ(player(code, 2).side, c.side);
      EXPECT_EQ(player(code, 2).color, c.color);
    }
    // Success un-readies everybody, the caller included; a refusal changes nothing.
    EXPECT_EQ(player(code, 1).ready, !applied);
    EXPECT_EQ(player(code, 2).ready, !applied);
  }
}

// A td room refuses side 2 but accepts side 1, a far tighter limit than the ra sides up to 6 in
// the test above.
TEST_F(Seats, SideLimitOfClassicGames) {
  Browser host;
  const std::string code = open_room(host, "Host", "td");
  EXPECT_EQ(text_of(run(host, cmd::Player{2, 0})), "Invalid side or color");
  EXPECT_EQ(text_of(run(host, cmd::Player{1, 0})), "<ok>");
}

// A ready change needs the room's map hash byte for byte: an upper-cased copy is refused, and so
// is a wrong hash even when un-readying. Success is broadcast to the other players.
TEST_F(Seats, ReadyNeedsTheExactMapHash) {
  Browser host, guest;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  const std::string hash = room(code).settings.map_hash;
  std::string upper = hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(text_of(run(guest, cmd::Ready{true, upper})), "Selected map bytes differ");
  EXPECT_EQ(text_of(run(guest, cmd::Ready{false, "other"})), "Selected map bytes differ");
  EXPECT_FALSE(player(code, 2).ready);
  drain(host.conn);
  ASSERT_EQ(text_of(run(guest, cmd::Ready{true, hash})), "<ok>");
  EXPECT_TRUE(player(code, 2).ready);
  EXPECT_EQ(last_event(host.conn, "room")->at("players").as_array()[1].at("ready"), true);
  ASSERT_EQ(text_of(run(guest, cmd::Ready{false, hash})), "<ok>");
  EXPECT_FALSE(player(code, 2).ready);
}

// Only the host may configure, and a game speed of 7 is invalid. The same battle code is refused
// while its game is "ra" and accepted once its game is "td". Any refusal leaves the settings
// untouched, with credits still 5000. Success un-readies everyone, and voice is stored as false
// because the relay is a community relay.
TEST_F(Seats, ConfigureRules) {
  Browser host, guest;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  auto settings = valid_settings();
  settings.credits = 9000;
  EXPECT_EQ(text_of(run(guest, cmd::Configure{settings})), "Only the host can change match settings");
  auto invalid = settings;
  invalid.game_speed = 7;
  EXPECT_EQ(text_of(run(host, cmd::Configure{invalid})), "Invalid settings");
  auto foreign = settings;
  foreign.map = "SCM90000EA";
  foreign.battle_code = wire::BattleCode{1, "ra", "go", 2, std::string(64, 'f')};
  EXPECT_EQ(text_of(run(host, cmd::Configure{foreign})), "Invalid settings");
  EXPECT_EQ(room(code).settings.credits, 5000u);

  all_ready({&host, &guest});
  ASSERT_EQ(text_of(run(host, cmd::Configure{settings})), "<ok>");
  EXPECT_EQ(room(code).settings, ([&] {
              auto expected = settings;
              expected.voice = false;  // community relay
              return expected;
            }()));
  EXPECT_FALSE(player(code, 1).ready);
  EXPECT_FALSE(player(code, 2).ready);

  foreign.battle_code->game = "td";
  ASSERT_EQ(text_of(run(host, cmd::Configure{foreign})), "<ok>");
  ASSERT_TRUE(room(code).settings.battle_code);
}

}  // namespace
}  // namespace qv::testing
