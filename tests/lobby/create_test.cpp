// `create`: its checks in order, the 64-room limit, invitation links and the new
// room's first seat.
#include "lobby_test.hpp"
#include "lobby/identity.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using Create = LobbyTest;

// Tests the create command: the order in which it refuses input, the side and name limits of each
// game, the record and events of a new room, the 64-room cap, reuse of an invitation link, and a
// full outbound queue. Each test sends commands with run from a Browser of the shared LobbyTest
// fixture, and text_of gives "<ok>" when no error came back. A refusal must leave the room table,
// the browser's seat and its outbound queue unchanged.
TEST_F(Create, RefusalsInOrderChangeNothing) {
  Browser seated;
  open_room(seated);
  const std::size_t rooms_before = state.rooms.size();
  // Starts from create_command's valid defaults and applies one change, so each case differs only
  // in the fields it names.
  auto with = [](auto change) {
    auto c = create_command("Ann");
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    cmd::Create command;
    std::string error;
    // When true, the case runs from the browser that already holds a room, which shows that the
    // seat check comes before the identity check.
    bool seated = false;
  };
  const std::string identity = "Invalid room settings or compatibility identity";
  // Cases that break several rules expect the message of the earliest check: seat first, then
  // identity and settings, then side or colour, then the room link.
  const Case cases[] = {
      {"already seated, identity also bad", with([](cmd::Create& c) { c.protocol = 9; }),
       "Leave your current room first", true},
      {"protocol 2", with([](cmd::Create& c) { c.protocol = 2; }), identity},
      {"unknown game", with([](cmd::Create& c) { c.game = "cnc"; }), identity},
      {"engine upper case", with([](cmd::Create& c) { c.engine = std::string(64, 'E'); }), identity},
      {"data short", with([](cmd::Create& c) { c.data = std::string(63, 'd'); }), identity},
      {"td name 12 bytes", with([](cmd::Create& c) { c.name = "Twelve_bytes"; }), identity},
      {"blank name", with([](cmd::Create& c) { c.name = "  "; }), identity},
      {"settings invalid, side invalid", with([](cmd::Create& c) {
         c.settings.units = 0;
         c.side = 5;
       }),
       identity},
      {"battle code of another game", with([](cmd::Create& c) {
         c.game = "ra";
         c.settings.map = "SCM90000EA";
         c.settings.battle_code = wire::BattleCode{1, "td", "code", 2, std::string(64, 'f')};
       }),
       identity},
      {"td side 2", with([](cmd::Create& c) { c.side = 2; }), "Invalid side or color"},
      {"ts side 2", with([](cmd::Create& c) {
         c.game = "ts";
         c.side = 2;
       }),
       "Invalid side or color"},
      {"ra side 7", with([](cmd::Create& c) {
         c.game = "ra";
         c.side = 7;
       }),
       "Invalid side or color"},
      {"colour 6, bad link", with([](cmd::Create& c) {
         c.color = 6;
         c.room = "nope";
       }),
       "Invalid side or color"},
      {"short link", with([](cmd::Create& c) { c.room = std::string(31, 'a'); }), "Invalid room link"},
      {"upper-case link", with([](cmd::Create& c) { c.room = std::string(32, 'A'); }), "Invalid room link"},
      {"link with hyphens", with([](cmd::Create& c) { c.room = "01234567-89ab-cdef-0123-456789abcd"; }),
       "Invalid room link"},
  };
  for (const auto& c : cases) {
    Browser b;
    // Reusing seated sends the command from a browser that already holds a room.
    if (c.seated) b = seated;
    drain(b.conn);
    EXPECT_EQ(text_of(run(b, c.command)), c.error) << c.what;
    EXPECT_EQ(state.rooms.size(), rooms_before) << c.what;
    EXPECT_TRUE(drain(b.conn).empty()) << c.what;
    // Only browsers that began without a room can be checked for still having no seat.
    if (!c.seated) {
      EXPECT_FALSE(b.seat) << c.what;
    }
  }
}

TEST_F(Create, SideAndNameLimitsFollowTheGame) {
  struct Case {
    std::string game, name;
    std::uint8_t side;
    bool accepted;
  };
  // Side limits follow the game: ra takes side 6 but not 7. The same non-ASCII name is refused for
  // ra but accepted for ts, and 11- and 12-byte names pass for td and ts.
  const Case cases[] = {
      {"ra", "Tanya", 6, true},          {"ra", "Tanya", 7, false},
      {"td", "Nod", 1, true},            {"ts", "CABAL", 1, true},
      {"td", "Elevenbytes", 0, true},    {"ts", "Twelve_bytes", 0, true},
      {"ra", "Zo\xC3\xAB", 0, false},    {"ts", "Zo\xC3\xAB", 0, true},
  };
  for (const auto& c : cases) {
    Browser b;
    auto command = create_command(c.name, c.game);
    command.side = c.side;
    // run returns an error text only on refusal, so has_value() marks a refusal.
    EXPECT_EQ(run(b, command).has_value(), !c.accepted) << c.game << " " << c.name << " " << int(c.side);
    if (c.accepted) {
      EXPECT_EQ(player(b.seat->room, 1).side, c.side);
    }
  }
}

TEST_F(Create, FirstSeatAndRoomRecord) {
  Browser host;
  auto command = create_command("Host");
  command.color = 4;
  // Moving the clock first lets created_at be compared with a time other than the fixture's start.
  clock.advance(std::chrono::seconds(3));
  ASSERT_EQ(text_of(run(host, command)), "<ok>");
  ASSERT_TRUE(host.seat);
  const std::string code = host.seat->room;
  EXPECT_TRUE(lobby::is_lower_hex(code, 32));
  EXPECT_EQ(host.seat->player, 1);

  const lobby::Room& r = room(code);
  EXPECT_EQ(r.phase, lobby::Phase::lobby);
  EXPECT_EQ(r.capacity, 6u);
  EXPECT_EQ(r.host, 1);
  EXPECT_EQ(r.next_player_id, 2);
  EXPECT_FALSE(r.is_public);
  EXPECT_FALSE(r.match_id);
  EXPECT_FALSE(r.quick_entries);
  EXPECT_EQ(r.created_at, clock.now());
  const lobby::PlayerRecord& p = r.players.at(1);
  EXPECT_EQ(p.color, 4);
  // Only a range is checked, because the side can be random, as the next test shows.
  EXPECT_LE(p.side, 1);
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(p.owner, host.conn);
  EXPECT_TRUE(lobby::is_lower_hex(p.resume_token, 32));

  // joined comes before room and carries the same resume token that the player record stores.
  auto all = events(host.conn);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("type"), "joined");
  EXPECT_EQ(all[0].at("room"), code.c_str());
  EXPECT_EQ(num(all[0].at("peer")), 1);
  EXPECT_EQ(all[0].at("resumeToken"), p.resume_token.c_str());
  EXPECT_EQ(all[1].at("type"), "room");
  EXPECT_EQ(all[1].at("match"), nullptr);
  EXPECT_TRUE(all[1].at("departed").as_array().empty());
}

TEST_F(Create, RandomSideAndColourStayInRange) {
  // Forty tries make it likely that an out-of-range random side or colour would appear at least
  // once.
  for (int i = 0; i < 40; ++i) {
    Browser b;
    auto command = create_command("P");
    command.game = "ra";
    ASSERT_EQ(text_of(run(b, command)), "<ok>");
    const auto& p = player(b.seat->room, 1);
    EXPECT_LE(p.side, 1);  // a random side is 0 or 1 even where 6 are allowed
    EXPECT_LT(p.color, 6);
    state.rooms.clear();
  }
}

TEST_F(Create, SixtyFourRoomsThenRefusedUntilOneCloses) {
  std::vector<Browser> hosts(65);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(text_of(run(hosts[i], create_command("H"))), "<ok>") << i;
  EXPECT_EQ(text_of(run(hosts[64], create_command("H"))), "Room capacity reached");
  EXPECT_EQ(state.rooms.size(), 64u);
  // hosts[10] is the only player in its room, so leaving closes that room and frees one of the 64
  // places.
  ASSERT_EQ(text_of(run(hosts[10], cmd::Leave{})), "<ok>");
  EXPECT_EQ(text_of(run(hosts[64], create_command("H"))), "<ok>");
}

TEST_F(Create, InvitationLinkIsUsedOnceAtATime) {
  const std::string link = "0123456789abcdef0123456789abcdef";
  Browser first, second;
  auto command = create_command("First");
  command.room = link;
  ASSERT_EQ(text_of(run(first, command)), "<ok>");
  EXPECT_EQ(first.seat->room, link);
  command.name = "Second";
  // While a room with that code exists, a second create with the link is refused. Once the first
  // host leaves and the room closes, the link works again.
  EXPECT_EQ(text_of(run(second, command)), "This link already has a game. Reopen the invitation to join it.");
  EXPECT_FALSE(second.seat);
  ASSERT_EQ(text_of(run(first, cmd::Leave{})), "<ok>");
  EXPECT_EQ(text_of(run(second, command)), "<ok>");
  EXPECT_EQ(second.seat->room, link);
}

TEST_F(Create, SlowConnectionKeepsTheRoom) {
  Browser host;
  // The full queue only refuses the reply: the room is already in the table and the seat is bound,
  // and neither is undone.
  fill(host.conn);
  EXPECT_EQ(text_of(run(host, create_command("Host"))), "Slow connection");
  ASSERT_TRUE(host.seat);
  EXPECT_TRUE(state.rooms.contains(host.seat->room));
}

}  // namespace
}  // namespace qv::testing
