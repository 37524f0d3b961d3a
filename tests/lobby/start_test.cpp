// `start`, the seed, and the automatic start of a full quick-match room.
#include "lobby/connection_lifecycle.hpp"
#include "lobby/identity.hpp"
#include "lobby/seats.hpp"
#include "lobby/start.hpp"
#include "lobby_test.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using Start = LobbyTest;
// This one message covers every count, capacity and readiness refusal, so the table below can tell
// those cases apart only by the rows.
const std::string kRequired = "At least two participants, within map capacity, and all human players ready are required";

// Humans plus AI players must be at least 2 and at most the room's capacity. For example, two
// humans and five AI make 7, which is more than 6. In the "someone not ready" case only seat 1,
// the host, is left not ready.
TEST_F(Start, ParticipantsAndReadiness) {
  struct Case {
    const char* what;
    int humans;
    std::uint8_t ai;
    std::uint64_t capacity;
    bool all_ready;
    std::string result;
  };
  const Case cases[] = {
      {"one player alone", 1, 0, 6, true, kRequired},
      {"one player and one AI", 1, 1, 6, true, "<ok>"},
      {"two players and four AI", 2, 4, 6, true, "<ok>"},
      {"two players and five AI", 2, 5, 6, true, kRequired},
      {"three players in capacity 3", 3, 0, 3, true, "<ok>"},
      {"one AI over capacity", 2, 1, 2, true, kRequired},
      {"someone not ready", 2, 0, 6, false, kRequired},
  };
  for (const auto& c : cases) {
    state.rooms.clear();
    std::vector<Browser> players(c.humans);
    const std::string code = open_room(players[0]);
    for (int i = 1; i < c.humans; ++i) take_seat(players[i], code, "P" + std::to_string(i));
    room(code).settings.ai_players = c.ai;
    room(code).capacity = c.capacity;
    for (int i = 0; i < c.humans; ++i)
      if (c.all_ready || i > 0) player(code, static_cast<std::uint16_t>(i + 1)).ready = true;
    EXPECT_EQ(text_of(run(players[0], cmd::Start{})), c.result) << c.what;
    EXPECT_EQ(room(code).phase == lobby::Phase::playing, c.result == "<ok>") << c.what;
  }
}

TEST_F(Start, OnlyTheHostStarts) {
  Browser host, guest;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  all_ready({&host, &guest});
  EXPECT_EQ(text_of(run(guest, cmd::Start{})), "Only the host can start");
  EXPECT_EQ(room(code).phase, lobby::Phase::lobby);
}

// A lobby player who disconnects loses readiness, so a start attempted afterwards is refused.
TEST_F(Start, DisconnectedLobbyPlayerIsNeverReady) {
  Browser host, guest;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  all_ready({&host, &guest});
  guest.conn->close();
  lobby::connection_ended(state, guest.conn);
  EXPECT_EQ(text_of(run(host, cmd::Start{})), kRequired);
}

// All unreliable players give transport 1 and all reliable players give transport 2. A mix is
// refused, and the room stays in the lobby without a `match_id`.
TEST_F(Start, TransportModeFollowsEveryPlayer) {
  struct Case {
    bool host_reliable, guest_reliable;
    std::string result;
    int transport;
  };
  const Case cases[] = {
      {false, false, "<ok>", 1},
      {true, true, "<ok>", 2},
      {true, false, "Mixed browser transport versions; everyone must reload Quorvantis", 0},
  };
  for (const auto& c : cases) {
    state.rooms.clear();
    Browser host, guest;
    const std::string code = open_room(host);
    take_seat(guest, code, "Guest");
    all_ready({&host, &guest});
    player(code, 1).reliable = c.host_reliable;
    player(code, 2).reliable = c.guest_reliable;
    drain(guest.conn);
    EXPECT_EQ(text_of(run(host, cmd::Start{})), c.result);
    if (c.transport) {
      EXPECT_EQ(num(last_event(guest.conn, "start")->at("transport")), c.transport);
    } else {
      EXPECT_EQ(room(code).phase, lobby::Phase::lobby);
      EXPECT_FALSE(room(code).match_id);
    }
  }
}

// The start sets the phase, the start time and a 32-character lower-hex `match_id`. Each player
// gets exactly the start message and then the room, in that order. The start payload is one buffer
// shared by every connection. The seed falls within 1 to 32767. A second start is refused because
// the room is locked.
TEST_F(Start, StartTurnsTheRoomIntoAMatch) {
  Browser host, guest;
  const std::string code = open_room(host);
  take_seat(guest, code, "Guest");
  all_ready({&host, &guest});
  for (auto* b : {&host, &guest}) drain(b->conn);
  clock.advance(std::chrono::seconds(9));
  ASSERT_EQ(text_of(run(host, cmd::Start{})), "<ok>");
  const lobby::Room& r = room(code);
  EXPECT_EQ(r.phase, lobby::Phase::playing);
  EXPECT_EQ(r.started_at, clock.now());
  ASSERT_TRUE(r.match_id);
  EXPECT_TRUE(lobby::is_lower_hex(*r.match_id, 32));

  auto host_msgs = drain(host.conn), guest_msgs = drain(guest.conn);
  ASSERT_EQ(host_msgs.size(), 2u);  // start, then the room
  ASSERT_EQ(guest_msgs.size(), 2u);
  EXPECT_EQ(host_msgs[0].data.get(), guest_msgs[0].data.get());  // one shared buffer
  auto start = boost::json::parse(*host_msgs[0].data).as_object();
  EXPECT_EQ(start.at("type"), "start");
  EXPECT_EQ(start.at("match"), r.match_id->c_str());
  EXPECT_GE(num(start.at("seed")), 1);
  EXPECT_LE(num(start.at("seed")), 32767);
  auto shown = boost::json::parse(*host_msgs[1].data).as_object();
  EXPECT_EQ(shown.at("phase"), "playing");
  EXPECT_EQ(shown.at("match"), r.match_id->c_str());

  EXPECT_EQ(text_of(run(host, cmd::Start{})), "Match settings are locked");
}

// A player whose connection cannot take the start message is removed and recorded in `departed`.
// The others get `peer_left` naming seat 3, and the match goes ahead without that player.
TEST_F(Start, UnreachablePlayersAreRemovedAndTheOthersPlay) {
  Browser host, a, slow;
  const std::string code = open_room(host);
  take_seat(a, code, "A");
  take_seat(slow, code, "Slow");
  all_ready({&host, &a, &slow});
  for (auto* b : {&host, &a}) drain(b->conn);
  fill(slow.conn);
  ASSERT_EQ(text_of(run(host, cmd::Start{})), "<ok>");
  EXPECT_EQ(room(code).phase, lobby::Phase::playing);
  EXPECT_FALSE(room(code).players.contains(3));
  EXPECT_EQ(room(code).departed, (std::set<std::uint16_t>{3}));
  auto left = last_event(a.conn, "peer_left");
  ASSERT_TRUE(left);
  EXPECT_EQ(num(left->at("peer")), 3);
}

struct ZeroRandom final : RandomSource {
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
};
struct FixedRandom final : RandomSource {
  void fill(std::span<std::uint8_t> out) override {
    // First bytes 0x00 0x80 ...: little-endian 0x8000, whose low 15 bits are 0.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i == 1 ? 0x80 : 0x00;
  }
};

// The seed is taken from the low 15 bits of the first bytes. A result of 0 becomes 1, whether
// every byte is zero or only bit 15 is set. The seeded loop checks that 2000 draws stay within 1
// to 32767.
TEST(Seed, NeverZeroAndFromTheLowFifteenBits) {
  ZeroRandom zero;
  EXPECT_EQ(lobby::draw_seed(zero), 1u);
  FixedRandom high_bit_only;
  EXPECT_EQ(lobby::draw_seed(high_bit_only), 1u);
  SeededRandom random(7);
  for (int i = 0; i < 2000; ++i) {
    auto seed = lobby::draw_seed(random);
    EXPECT_GE(seed, 1u);
    EXPECT_LE(seed, 32767u);
  }
}

// With the bytes 34 92 FF FF, only the low 15 bits of the little-endian value survive, so the high
// bytes and the top bit of 0x92 are dropped.
TEST_F(Start, SeedReadsTheFirstBytesLittleEndian) {
  struct Bytes final : RandomSource {
    void fill(std::span<std::uint8_t> out) override {
      const std::uint8_t first[] = {0x34, 0x92, 0xFF, 0xFF};  // 0xFFFF9234 -> low 15 bits 0x1234
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < 4 ? first[i] : 0;
    }
  } bytes;
  EXPECT_EQ(lobby::draw_seed(bytes), 0x1234u);
}

// A quick-match room as matchmaking leaves it: two seats, capacity 2, entries kept.
struct QuickStart : LobbyTest {
  Browser host, guest;
  std::string code;
  void SetUp() override {
    state.community_relay = false;
    code = open_room(host);
    take_seat(guest, code, "Guest");
    room(code).capacity = 2;
    // This creates two default entries and sets only their owners, which is all the automatic
    // start and these tests rely on.
    room(code).quick_entries.emplace(2);
    room(code).quick_entries->at(0).owner = host.conn;
    room(code).quick_entries->at(1).owner = guest.conn;
    drain(host.conn);
    drain(guest.conn);
  }
};

// The first ready does not start the room, and the second one, which makes both players ready,
// does. The start clears `quick_entries`, so the room event shows `quick` false.
TEST_F(QuickStart, SecondReadyStartsTheMatch) {
  const auto hash = room(code).settings.map_hash;
  ASSERT_EQ(text_of(run(host, cmd::Ready{true, hash})), "<ok>");
  EXPECT_EQ(room(code).phase, lobby::Phase::lobby);
  ASSERT_EQ(text_of(run(guest, cmd::Ready{true, hash})), "<ok>");
  EXPECT_EQ(room(code).phase, lobby::Phase::playing);
  EXPECT_FALSE(room(code).quick_entries);
  EXPECT_TRUE(last_event(host.conn, "start"));
  auto shown = last_event(guest.conn, "room");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->at("quick"), false);
  // The temporary binding used for the host did not leak into the guest's.
  EXPECT_EQ(guest.seat, (lobby::SeatBinding{code, 2}));
}

// When the host is reliable and the guest is not, the automatic start fails. That start error
// becomes the reply to the guest's ready. The ready itself still sticks, and the room stays in the
// lobby.
TEST_F(QuickStart, FailedAutomaticStartIsTheTriggeringCommandsError) {
  player(code, 1).reliable = true;
  const auto hash = room(code).settings.map_hash;
  ASSERT_EQ(text_of(run(host, cmd::Ready{true, hash})), "<ok>");
  EXPECT_EQ(text_of(run(guest, cmd::Ready{true, hash})),
            "Mixed browser transport versions; everyone must reload Quorvantis");
  EXPECT_TRUE(player(code, 2).ready);  // the ready itself stays
  EXPECT_EQ(room(code).phase, lobby::Phase::lobby);
}

// Without `quick_entries`, a room in which every player is ready waits for the host's start.
TEST_F(QuickStart, OrdinaryRoomsNeverStartByThemselves) {
  room(code).quick_entries.reset();
  all_ready({&host, &guest});
  EXPECT_EQ(room(code).phase, lobby::Phase::lobby);
}

}  // namespace
}  // namespace qv::testing
