// What the packet path adds to the relay's counters: packets and bytes in and out
// by transport, receivers cut off by the full-queue rule, frames sent again after a
// resume, and nothing at all for a refused packet.
#include <gtest/gtest.h>

#include "base/relay_counters.hpp"
#include "match_fixture.hpp"

namespace qv::testing {
namespace {

using lobby::Phase;
using base::Transport;

// The counters of interest at one moment; tests compare two moments, since every
// test of this binary shares the one set of the process.
struct Tally {
  std::uint64_t packets_in[2], packets_out[2], bytes_in[2], bytes_out[2], dropped, replayed;

  static Tally now() {
    const auto& c = base::relay_counters();
    Tally t{};
    for (int i = 0; i < 2; ++i) {
      t.packets_in[i] = c.packets_in[i].value();
      t.packets_out[i] = c.packets_out[i].value();
      t.bytes_in[i] = c.bytes_in[i].value();
      t.bytes_out[i] = c.bytes_out[i].value();
    }
    t.dropped = c.receivers_dropped.value();
    t.replayed = c.frames_replayed.value();
    return t;
  }
  Tally operator-(const Tally& o) const {
    Tally d{};
    for (int i = 0; i < 2; ++i) {
      d.packets_in[i] = packets_in[i] - o.packets_in[i];
      d.packets_out[i] = packets_out[i] - o.packets_out[i];
      d.bytes_in[i] = bytes_in[i] - o.bytes_in[i];
      d.bytes_out[i] = bytes_out[i] - o.bytes_out[i];
    }
    d.dropped = dropped - o.dropped;
    d.replayed = replayed - o.replayed;
    return d;
  }
};

constexpr int kPlain = static_cast<int>(Transport::plain);
constexpr int kReliable = static_cast<int>(Transport::reliable);

TEST(PacketCounters, PlainBroadcastCountsOneInAndOneOutPerReceiver) {
  MatchFixture f;
  f.make_room(3);
  const Tally before = Tally::now();
  ASSERT_EQ(f.binary(1, plain_packet(0xFFFF, 7)), lobby::kOk);  // 3 + 7 bytes
  ASSERT_EQ(f.binary(2, plain_packet(3, 1)), lobby::kOk);        // 3 + 1 bytes, one receiver
  const Tally d = Tally::now() - before;
  EXPECT_EQ(d.packets_in[kPlain], 2u);
  EXPECT_EQ(d.bytes_in[kPlain], 14u);
  EXPECT_EQ(d.packets_out[kPlain], 3u);
  EXPECT_EQ(d.bytes_out[kPlain], 24u);
  EXPECT_EQ(d.packets_in[kReliable] + d.packets_out[kReliable], 0u);
}

TEST(PacketCounters, RefusedPacketsCountNothing) {
  const struct {
    const char* what;
    Phase phase;
    Bytes bytes;
  } cases[] = {
      {"in the lobby", Phase::lobby, plain_packet(0xFFFF)},
      {"to oneself", Phase::playing, plain_packet(1)},
      {"bad envelope", Phase::playing, Bytes{1, 0}},
  };
  for (const auto& c : cases) {
    MatchFixture f;
    f.make_room(2, c.phase);
    const Tally before = Tally::now();
    ASSERT_NE(f.binary(1, c.bytes), lobby::kOk) << c.what;
    const Tally d = Tally::now() - before;
    EXPECT_EQ(d.packets_in[kPlain] + d.packets_out[kPlain] + d.bytes_in[kPlain] + d.dropped, 0u) << c.what;
  }
}

TEST(PacketCounters, FullReceiverIsCountedAsDroppedAndGetsNoCopy) {
  MatchFixture f;
  f.make_room(3);
  f.fill_queue(2);
  const Tally before = Tally::now();
  ASSERT_EQ(f.binary(1, plain_packet(0xFFFF)), lobby::kOk);
  const Tally d = Tally::now() - before;
  EXPECT_EQ(d.packets_out[kPlain], 1u) << "only player 3 got it";
  EXPECT_EQ(d.dropped, 1u);
}

TEST(PacketCounters, ReliableFramesAndTheirReplayAfterAResume) {
  MatchFixture f;
  f.make_room(2, Phase::playing, true);
  const Tally before = Tally::now();
  for (std::uint32_t s = 1; s <= 5; ++s) ASSERT_EQ(f.binary(1, reliable_frame(2, s, 0, {1, 2, 3})), lobby::kOk);
  ASSERT_EQ(f.frames(2).size(), 5u);
  Tally d = Tally::now() - before;
  EXPECT_EQ(d.packets_in[kReliable], 5u);
  EXPECT_EQ(d.bytes_in[kReliable], 5u * 14u);   // 11-byte header + 3
  EXPECT_EQ(d.packets_out[kReliable], 5u);
  EXPECT_EQ(d.bytes_out[kReliable], 5u * 14u);  // 11-byte header + 3 going out too
  EXPECT_EQ(d.replayed, 0u);

  // The receiver confirms 2, drops its socket and comes back asking for the rest.
  ASSERT_EQ(f.transport(2, 2), lobby::kOk);
  f.reconnect(2);
  const Tally resumed = Tally::now();
  ASSERT_EQ(f.transport(2, 2, 1, true), lobby::kOk);
  ASSERT_EQ(f.frames(2).size(), 3u);
  ASSERT_EQ(f.binary(1, reliable_frame(2, 6, 0)), lobby::kOk);
  d = Tally::now() - resumed;
  EXPECT_EQ(d.replayed, 3u) << "frames 3 to 5 again; frame 6 is new";
  EXPECT_EQ(d.packets_out[kReliable], 4u);
}

}  // namespace
}  // namespace qv::testing
