// The reliable transport as browsers reach it through the dispatcher: negotiation
// in the lobby, the start it decides, the delivery horizon in room events, and a
// reload in the middle of a match resumed with token, match id and replay.
#include <gtest/gtest.h>

#include "lobby/resume.hpp"
#include "lobby/broadcast.hpp"
#include "match_fixture.hpp"

namespace qv::testing {
namespace {

// Builds rooms through the dispatcher as browsers do. `code` and `match` hold the room code and,
// after a successful start, the match id.
struct FlowTest : ::testing::Test, LobbyFixture {
  std::string code;
  std::string match;

  // Raw JSON goes through `send`, so parsing is exercised as well.
  lobby::Result json(Browser& b, std::string_view text) { return send(b.seat, b.conn, text); }

  // A room of the given browsers (the first one hosts); each negotiates the
  // reliable transport if `reliable[i]`, all are ready.
  void open(std::vector<Browser*> tabs, std::vector<bool> reliable) {
    // Order: create, joins, per-tab transport negotiation, then ready. Queues are drained last, so
    // tests see only later traffic.
    ASSERT_EQ(run(*tabs[0], create_command("Host")), lobby::kOk);
    code = tabs[0]->seat->room;
    for (std::size_t i = 1; i < tabs.size(); ++i)
      ASSERT_EQ(run(*tabs[i], join_command(code, "Guest" + std::to_string(i))), lobby::kOk);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      if (reliable[i]) {
        // In the lobby, `received` must be 0 for a fresh stream; a nonzero value is refused, as
        // the next test shows.
        ASSERT_EQ(json(*tabs[i], R"({"type":"transport","received":0,"replay":false,"probe":3})"), lobby::kOk);
      }
      ASSERT_EQ(run(*tabs[i], wire::cmd::Ready{true, state.rooms.at(code).settings.map_hash}), lobby::kOk);
    }
    for (auto* t : tabs) drain(t->conn);
  }

  lobby::Result start(Browser& host) {
    auto r = run(host, wire::cmd::Start{});
    // An empty result means success, and only then does the room have a match id to read.
    if (!r) match = *state.rooms.at(code).match_id;
    return r;
  }

  lobby::Result binary(Browser& b, const Bytes& bytes) { return lobby::handle_binary(state, b.seat, b.conn, bytes); }

  // Keeps binary frames only, dropping text events, and empties the queue.
  static std::vector<std::string> binaries(const ConnHandle& c) {
    std::vector<std::string> out;
    for (auto& m : drain(c))
      if (m.kind == MessageKind::binary) out.push_back(*m.data);
    return out;
  }
};

// In the lobby, replay true is accepted. The ack echoes the probe, even at the uint32 maximum,
// with `sent` 0.
TEST_F(FlowTest, LobbyNegotiationIsAcknowledgedWithTheProbe) {
  Browser host;
  ASSERT_EQ(run(host, create_command("Host")), lobby::kOk);
  drain(host.conn);
  EXPECT_EQ(json(host, R"({"type":"transport","received":5,"replay":false,"probe":1})"),
            "Invalid initial transport acknowledgement");
  ASSERT_EQ(json(host, R"({"type":"transport","received":0,"replay":true,"probe":4294967295})"), lobby::kOk);
  EXPECT_EQ(texts(host.conn), std::vector<std::string>{R"({"probe":4294967295,"sent":0,"type":"transport_ack"})"});
}

// All negotiated gives transport 2, none gives 1, and a mix refuses the start.
TEST_F(FlowTest, StartTransportFollowsNegotiation) {
  struct Case {
    std::vector<bool> reliable;
    std::optional<std::string_view> error;
    std::int64_t transport;
  };
  const Case cases[] = {
      {{true, true, true}, std::nullopt, 2},
      {{false, false}, std::nullopt, 1},
      {{true, false}, "Mixed browser transport versions; everyone must reload Quorvantis", 0},
  };
  for (const auto& c : cases) {
    // Each case starts with no rooms and new tabs.
    state.rooms.clear();
    std::vector<Browser> tabs(c.reliable.size());
    std::vector<Browser*> ptrs;
    for (auto& t : tabs) ptrs.push_back(&t);
    open(ptrs, c.reliable);
    EXPECT_EQ(start(tabs[0]), c.error);
    if (!c.error) {
      auto ev = last_event(tabs[1].conn, "start");
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->at("transport").to_number<std::int64_t>(), c.transport);
    }
  }
}

// a broadcasts frames 1 to 3 (recipient 0xFFFF) and b sends one frame to c. Each receiver's
// horizon counts the frames relayed to it: a 0, b 3, c 3 + 1 = 4.
TEST_F(FlowTest, RoomAndPeerLeftCarryEachReceiversDeliveryHorizon) {
  Browser a, b, c;
  open({&a, &b, &c}, {true, true, true});
  ASSERT_EQ(start(a), lobby::kOk);
  for (std::uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(binary(a, reliable_frame(0xFFFF, s, 0)), lobby::kOk);
  ASSERT_EQ(binary(b, reliable_frame(3, 1, 0)), lobby::kOk);
  drain(a.conn), drain(b.conn), drain(c.conn);

  // Broadcast explicitly to obtain a fresh room event.
  lobby::broadcast_room(state, code);
  auto room = last_event(a.conn, "room");
  ASSERT_TRUE(room);
  std::vector<std::int64_t> horizons;
  for (const auto& p : room->at("players").as_array())
    horizons.push_back(p.at("deliveryHorizon").to_number<std::int64_t>());
  EXPECT_EQ(horizons, (std::vector<std::int64_t>{0, 3, 4}));
  drain(b.conn), drain(c.conn);

  ASSERT_EQ(run(a, wire::cmd::Leave{}), lobby::kOk);
  auto left_b = last_event(b.conn, "peer_left");
  auto left_c = last_event(c.conn, "peer_left");
  ASSERT_TRUE(left_b && left_c);
  EXPECT_EQ(left_b->at("deliveryHorizon").to_number<std::int64_t>(), 3);
  EXPECT_EQ(left_c->at("deliveryHorizon").to_number<std::int64_t>(), 4);

  // The departed player may still be addressed: numbered, delivered to nobody.
  EXPECT_EQ(binary(b, reliable_frame(1, 2, 0)), lobby::kOk);
  EXPECT_TRUE(binaries(c.conn).empty());
}

// b acknowledged frames 1 to 4 before dropping, and a sends 11 to 15 while b is away. The resumed
// transport must report exactly 4. Frames 5 to 15 (11 frames) are replayed, with 5 to 10
// byte-identical to their first sending.
TEST_F(FlowTest, ReloadMidMatchResumesWithTokenAndReplaysEveryMissedFrame) {
  Browser a, b;
  open({&a, &b}, {true, true});
  // The token is read before start, for the resume below.
  const auto token = state.rooms.at(code).players.at(2).resume_token;
  ASSERT_EQ(start(a), lobby::kOk);
  drain(b.conn);

  for (std::uint32_t s = 1; s <= 10; ++s) ASSERT_EQ(binary(a, reliable_frame(2, s, 0, {std::uint8_t(s)})), lobby::kOk);
  auto seen = binaries(b.conn);
  ASSERT_EQ(seen.size(), 10u);
  // b's own frame 1 to a acknowledges a's frames up to 4.
  ASSERT_EQ(binary(b, reliable_frame(1, 1, 4)), lobby::kOk);  // b holds 1..4 in order

  // b's socket drops: the connection task hands the seat to connection_lost.
  lobby::connection_lost(state, code, 2, &b.conn);
  lobby::broadcast_room(state, code);
  b.conn->close();
  for (std::uint32_t s = 11; s <= 15; ++s) ASSERT_EQ(binary(a, reliable_frame(2, s, 0, {std::uint8_t(s)})), lobby::kOk);

  Browser again;
  const std::string resume = R"({"type":"resume","room":")" + code + R"(","peer":2,"token":")" + token +
                             R"(","match_id":")" + match + R"("})";
  ASSERT_EQ(json(again, resume), lobby::kOk);
  drain(again.conn);
  EXPECT_EQ(json(again, R"({"type":"transport","received":3,"replay":true,"probe":8})"),
            "Transport history differs from resumed browser");
  // `sent` is 1 because b's only frame so far was number 1.
  ASSERT_EQ(json(again, R"({"type":"transport","received":4,"replay":true,"probe":8})"), lobby::kOk);

  auto messages = drain(again.conn);
  std::vector<std::string> replayed;
  std::vector<std::string> events;
  for (auto& m : messages) (m.kind == MessageKind::binary ? replayed : events).push_back(*m.data);
  EXPECT_EQ(events, std::vector<std::string>{R"({"probe":8,"sent":1,"type":"transport_ack"})"});
  ASSERT_EQ(replayed.size(), 11u) << "frames 5..15";
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(replayed[i], seen[4 + i]) << "byte-identical frame " << 5 + i;
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(read_frame(replayed[i]).payload, std::string(1, char(5 + i)));

  // The resumed browser goes on with its own next frame.
  drain(a.conn);
  // The resumed browser sends number 2, acknowledging up to 15, and a receives it numbered 2.
  ASSERT_EQ(binary(again, reliable_frame(1, 2, 15)), lobby::kOk);
  auto to_a = binaries(a.conn);
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_EQ(read_frame(to_a[0]).number, 2u);
}

}  // namespace
}  // namespace qv::testing
