// `join`: checks in order, ids, colours, readiness.
#include "lobby_test.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using Join = LobbyTest;

// The error must come from the earliest failing check: seat, then identity, then side/colour, then
// room lookup, phase, compatibility, capacity, ids and name clash. "identity before room" and
// "colour 6" target a missing room, which proves their checks come first. No refusal changes
// players, messages or the id counter.
TEST_F(Join, RefusalsInOrderChangeNothing) {
  Browser host, seated;
  const std::string code = open_room(host, "Host");
  open_room(seated, "Other");
  Browser started_host;
  const std::string started = open_room(started_host, "S");
  // The phase is set directly, so the phase check alone tells this room apart.
  room(started).phase = lobby::Phase::playing;
  Browser full_host;
  const std::string full = open_room(full_host, "F");
  // With the host and "Second" seated, capacity 2 leaves no place.
  room(full).capacity = 2;
  Browser second;
  take_seat(second, full, "Second");
  Browser exhausted_host;
  const std::string exhausted = open_room(exhausted_host, "E");
  // A join here is refused as "Room is full", and the counter keeps 65535, so that id is never
  // handed out.
  room(exhausted).next_player_id = 65535;

  // Starts from a valid "Joiner" join for "td" and applies one change.
  auto with = [&](std::string target, auto change) {
    auto j = join_command(std::move(target), "Joiner");
    change(j);
    return j;
  };
  auto same = [](cmd::Join&) {};
  struct Case {
    const char* what;
    cmd::Join command;
    std::string error;
    bool seated = false;
  };
  const Case cases[] = {
      {"seated", with(code, [](cmd::Join& j) { j.protocol = 3; }), "Leave your current room first", true},
      {"protocol", with(code, [](cmd::Join& j) { j.protocol = 3; }), "Invalid player identity"},
      {"name too long for td", with(code, [](cmd::Join& j) { j.name = "Twelve_bytes"; }), "Invalid player identity"},
      {"identity before room", with("missing", [](cmd::Join& j) { j.game = "xx"; }), "Invalid player identity"},
      {"side 2 for td", with(code, [](cmd::Join& j) { j.side = 2; }), "Invalid side or color"},
      {"colour 6", with("missing", [](cmd::Join& j) { j.color = 6; }), "Invalid side or color"},
      {"unknown room", with("missing", same), "Room not found"},
      {"started", with(started, same), "Match already started"},
      {"other game", with(code, [](cmd::Join& j) { j.game = "ts"; }),
       "Game, engine or gameplay data differs from this room"},
      {"other engine", with(code, [](cmd::Join& j) { j.engine = std::string(64, '0'); }),
       "Game, engine or gameplay data differs from this room"},
      {"other data", with(code, [](cmd::Join& j) { j.data = std::string(64, '1'); }),
       "Game, engine or gameplay data differs from this room"},
      {"full", with(full, same), "Room is full"},
      {"ids exhausted", with(exhausted, same), "Room is full"},
      {"name clash by case", with(code, [](cmd::Join& j) { j.name = "hOST"; }), "Commander name is already taken"},
  };
  for (const auto& c : cases) {
    Browser b;
    // Copying `seated` brings its seat binding, so the dispatcher sees a browser already in a
    // room. The command itself would fail on protocol, but the seat check wins.
    if (c.seated) b = seated;
    const auto players_before = room(code).players.size();
    // Draining first means the emptiness check below sees only what this command sent.
    drain(b.conn);
    EXPECT_EQ(text_of(run(b, c.command)), c.error) << c.what;
    EXPECT_EQ(room(code).players.size(), players_before) << c.what;
    EXPECT_TRUE(drain(b.conn).empty()) << c.what;
  }
  EXPECT_EQ(room(exhausted).next_player_id, 65535);
}

// "ts" allows UTF-8 names, and the clash rule folds ASCII letters only, so both players are
// seated.
TEST_F(Join, AccentedNamesDoNotClash) {
  Browser host, guest;
  const std::string code = open_room(host, "Zo\xC3\xAB", "ts");
  take_seat(guest, code, "ZO\xC3\x8B", "ts");
  EXPECT_EQ(room(code).players.size(), 2u);
}

// The host is 1, and each join takes next_player_id and increments it. Leaving does not return the
// id: after B (3) leaves, C gets 4 and the counter is 5.
TEST_F(Join, IdsCountUpAndAreNeverReused) {
  Browser host, a, b, c;
  const std::string code = open_room(host);
  take_seat(a, code, "A");
  take_seat(b, code, "B");
  EXPECT_EQ(a.seat->player, 2);
  EXPECT_EQ(b.seat->player, 3);
  ASSERT_EQ(text_of(run(b, cmd::Leave{})), "<ok>");
  take_seat(c, code, "C");
  EXPECT_EQ(c.seat->player, 4);
  EXPECT_EQ(room(code).next_player_id, 5);
}

// The joiner gets "joined" (its peer id and its own resume token) and then the room snapshot. The
// host receives that same snapshot once.
TEST_F(Join, JoinedEventAndBroadcastToEveryConnectedPlayer) {
  Browser host, guest;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  auto mine = events(guest.conn);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].at("type"), "joined");
  EXPECT_EQ(num(mine[0].at("peer")), 2);
  EXPECT_EQ(mine[0].at("resumeToken"), player(code, 2).resume_token.c_str());
  EXPECT_NE(player(code, 2).resume_token, player(code, 1).resume_token);
  EXPECT_EQ(mine[1].at("type"), "room");
  auto theirs = events_of(host.conn, "room");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0], mine[1]);
  EXPECT_EQ(theirs[0].at("players").as_array().size(), 2u);
}

// The late join clears every ready flag, the joiner's included.
TEST_F(Join, JoiningUnreadiesEverybody) {
  Browser host, guest, late;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  all_ready({&host, &guest});
  take_seat(late, code, "Late");
  for (const auto& [id, p] : room(code).players) EXPECT_FALSE(p.ready) << id;
}

// The requested colour is kept when free; when it is taken, the farthest-hue rule picks the
// colour.
TEST_F(Join, RequestedColourWhenFreeElseFarthestHue) {
  Browser host, wants_free, wants_taken;
  auto create = create_command("Host", "ra");
  create.color = 2;
  ASSERT_EQ(text_of(run(host, create)), "<ok>");
  const std::string code = host.seat->room;
  auto j = join_command(code, "Taken", "ra");
  j.color = 2;
  ASSERT_EQ(text_of(run(wants_taken, j)), "<ok>");
  EXPECT_EQ(player(code, 2).color, 5);  // hue 170, farthest from hue 0
  auto k = join_command(code, "Free", "ra");
  k.color = 0;
  // 6 is the highest side "ra" accepts.
  k.side = 6;
  ASSERT_EQ(text_of(run(wants_free, k)), "<ok>");
  EXPECT_EQ(player(code, 3).color, 0);
  EXPECT_EQ(player(code, 3).side, 6);
}

// Even the any-free-colour rule of "ts" gives six different colours, and a seventh join is
// refused.
TEST_F(Join, SixPlayersNeverShareAColour) {
  Browser host;
  const std::string code = open_room(host, "P0", "ts");
  std::vector<Browser> guests(5);
  for (int i = 0; i < 5; ++i) take_seat(guests[i], code, "P" + std::to_string(i + 1), "ts");
  std::set<int> colours;
  for (const auto& [id, p] : room(code).players) colours.insert(p.color);
  EXPECT_EQ(colours.size(), 6u);
  Browser seventh;
  EXPECT_EQ(text_of(run(seventh, join_command(code, "P7", "ts"))), "Room is full");
}

// The join is reported as "Slow connection" because the queue refuses the event, yet player 2
// stays seated and bound.
TEST_F(Join, SlowConnectionKeepsTheSeat) {
  Browser host, guest;
  const std::string code = open_room(host);
  fill(guest.conn);
  EXPECT_EQ(text_of(run(guest, join_command(code, "Guest"))), "Slow connection");
  EXPECT_EQ(room(code).players.size(), 2u);
  EXPECT_EQ(guest.seat, (lobby::SeatBinding{code, 2}));
}

}  // namespace
}  // namespace qv::testing
