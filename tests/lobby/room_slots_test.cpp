// Sharing the 64 rooms: a cap per client address on hosted rooms, and the lobby
// abandoned longest making way when the relay is full.
#include "lobby_test.hpp"
#include "lobby/resume.hpp"
#include "lobby/room_slots.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using namespace std::chrono_literals;
using RoomSlots = LobbyTest;

Browser from(std::string key) {
  Browser b;
  b.conn = make_connection(ClientAddress{std::move(key), true});
  return b;
}

TEST_F(RoomSlots, OneAddressHostsOnlyItsShareConnectedOrNot) {
  state.max_rooms_per_address = 3;
  std::vector<Browser> a;
  for (int i = 0; i < 4; ++i) a.push_back(from("203.0.113.7"));
  for (int i = 0; i < 3; ++i) open_room(a[i]);
  // A host that dropped its socket still holds its room for the reconnect window.
  lobby::connection_lost(state, a[0].seat->room, 1);
  a[0].conn->close();
  EXPECT_EQ(text_of(run(a[3], create_command("H"))), "Room capacity reached");
  EXPECT_FALSE(a[3].seat);
  EXPECT_EQ(state.rooms.size(), 3u);

  // Other addresses, and connections no per-address limit counts, go on.
  Browser b = from("198.51.100.1");
  open_room(b);
  for (int i = 0; i < 5; ++i) {
    Browser local;
    open_room(local);
  }
  // A room the address only joined does not count; leaving a hosted one frees a place.
  Browser joiner = from("203.0.113.7");
  take_seat(joiner, b.seat->room, "Guest");
  ASSERT_EQ(text_of(run(a[1], cmd::Leave{})), "<ok>");
  EXPECT_EQ(text_of(run(a[3], create_command("H"))), "<ok>");
}

TEST_F(RoomSlots, HostSeatHandedOnMovesTheRoomToTheNewHostsAddress) {
  state.max_rooms_per_address = 1;
  Browser a = from("203.0.113.7");
  Browser b = from("198.51.100.1");
  const auto code = open_room(a);
  take_seat(b, code, "Guest");
  ASSERT_EQ(text_of(run(a, cmd::Leave{})), "<ok>");  // b is host now
  Browser b2 = from("198.51.100.1");
  EXPECT_EQ(text_of(run(b2, create_command("H"))), "Room capacity reached");
  Browser a2 = from("203.0.113.7");
  EXPECT_EQ(text_of(run(a2, create_command("H"))), "<ok>");
}

TEST_F(RoomSlots, FullRelayClosesTheRoomEmptyLongest) {
  std::vector<Browser> hosts(64);
  for (auto& h : hosts) open_room(h);
  // Room 5 has one player still connected: it is not abandoned.
  Browser guest;
  take_seat(guest, hosts[5].seat->room, "Guest");
  lobby::connection_lost(state, hosts[5].seat->room, 1);
  clock.advance(10s);
  lobby::connection_lost(state, hosts[20].seat->room, 1);  // empty since t=10
  clock.advance(10s);
  lobby::connection_lost(state, hosts[7].seat->room, 1);  // empty since t=20
  clock.advance(60s);

  Browser newcomer;
  ASSERT_EQ(text_of(run(newcomer, create_command("New"))), "<ok>");
  EXPECT_EQ(state.rooms.size(), 64u);
  EXPECT_FALSE(state.rooms.contains(hosts[20].seat->room));
  EXPECT_TRUE(state.rooms.contains(hosts[7].seat->room));
  EXPECT_TRUE(state.rooms.contains(hosts[5].seat->room));

  // Its player comes back to find it closed, as after any close.
  Browser back;
  const auto token = std::string("00000000000000000000000000000000");
  EXPECT_EQ(text_of(run(back, cmd::Resume{hosts[20].seat->room, 1, token, std::nullopt})), "Reconnect window expired");

  Browser second, third;
  ASSERT_EQ(text_of(run(second, create_command("New"))), "<ok>");
  EXPECT_FALSE(state.rooms.contains(hosts[7].seat->room));
  EXPECT_EQ(text_of(run(third, create_command("New"))), "Room capacity reached");
  EXPECT_EQ(state.rooms.size(), 64u);
}

// Making room never costs a player the resume its reconnect window promises: only
// a lobby whose players have all been gone for a minute makes way, never a match.
TEST_F(RoomSlots, OnlyALobbyAbandonedForAMinuteMakesWay) {
  struct Case {
    const char* what;
    lobby::Phase phase;
    bool guest_connected;
    std::chrono::seconds gone;
    bool makes_way;
  };
  const Case cases[] = {
      {"lobby, all gone 59 s", lobby::Phase::lobby, false, 59s, false},
      {"lobby, all gone 60 s", lobby::Phase::lobby, false, 60s, true},
      {"match, all gone within its window", lobby::Phase::playing, false, 19s, false},
      {"lobby, one player connected", lobby::Phase::lobby, true, 170s, false},
  };
  for (const auto& c : cases) {
    state.rooms.clear();
    std::vector<Browser> hosts(63);
    for (auto& h : hosts) open_room(h);
    Browser host, guest;
    const std::string code = open_room(host);
    take_seat(guest, code, "Guest");
    if (c.phase == lobby::Phase::playing) {
      room(code).phase = c.phase;
      room(code).match_id = std::string(32, 'f');
    }
    const std::string token = player(code, 1).resume_token;
    const std::optional<std::string> match = room(code).match_id;
    lobby::connection_lost(state, code, 1);
    if (!c.guest_connected) lobby::connection_lost(state, code, 2);
    clock.advance(c.gone);

    Browser newcomer;
    EXPECT_EQ(text_of(run(newcomer, create_command("New"))), c.makes_way ? "<ok>" : "Room capacity reached")
        << c.what;
    EXPECT_EQ(state.rooms.size(), 64u) << c.what;
    EXPECT_EQ(state.rooms.contains(code), !c.makes_way) << c.what;
    // The host who reloads gets the seat back, whatever the relay's load.
    Browser back;
    EXPECT_EQ(text_of(run(back, cmd::Resume{code, 1, token, match})),
              c.makes_way ? "Reconnect window expired" : "<ok>")
        << c.what;
  }
}

TEST_F(RoomSlots, RefusedCreateClosesNothing) {
  std::vector<Browser> hosts(64);
  for (auto& h : hosts) open_room(h);
  lobby::connection_lost(state, hosts[3].seat->room, 1);
  clock.advance(lobby::kAbandonedLobbyAge);
  Browser newcomer;
  auto command = create_command("New");
  command.room = "NOT-A-LINK";
  EXPECT_EQ(text_of(run(newcomer, command)), "Invalid room link");
  EXPECT_TRUE(state.rooms.contains(hosts[3].seat->room));
}

}  // namespace
}  // namespace qv::testing
