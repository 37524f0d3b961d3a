// One player's transport state on its own: numbering, acknowledgement, the
// 64-frame window and the gap-notice limit, with a bare queue as the connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "reliable/stream.hpp"

namespace qv::reliable {
namespace {

// Each int keeps only its low 8 bits, so tests can write 0xAA and the like without casts.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A state with frames 1..n appended (payload = one byte, the frame's number).
TransportState with_frames(std::uint32_t n, std::uint16_t sender = 3) {
  // append returns an empty result on success and an error text on refusal; frame i carries the
  // byte i & 0xFF, so payloads repeat after 255 while the frame numbers keep counting.
  TransportState s;
  for (std::uint32_t i = 1; i <= n; ++i) {
    auto p = bytes({int(i & 0xFF)});
    EXPECT_FALSE(append(s, sender, p));
  }
  return s;
}

// Drains the queue and reads each binary frame's number from bytes 3 to 6, big-endian, matching
// the layout checked in the Append test.
std::vector<std::uint32_t> sent_numbers(const ConnHandle& c) {
  std::vector<Message> out;
  c->take_all(out);
  std::vector<std::uint32_t> numbers;
  for (auto& m : out) {
    EXPECT_EQ(m.kind, MessageKind::binary);
    const auto& f = *m.data;
    numbers.push_back((std::uint32_t(std::uint8_t(f[3])) << 24) | (std::uint32_t(std::uint8_t(f[4])) << 16) |
                      (std::uint32_t(std::uint8_t(f[5])) << 8) | std::uint32_t(std::uint8_t(f[6])));
  }
  return numbers;
}

// Both ends are included, so range(65, 74) holds ten numbers.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(Append, BuildsTheFrameOnceWithNumberAndPiggyBackedAcknowledgement) {
  TransportState s;
  // This value rides in every frame built from now on as the acknowledgement of what this side has
  // received.
  s.received = 0x01020304;
  auto payload = bytes({0xAA, 0xBB, 0xCC});
  ASSERT_FALSE(append(s, 0x0102, payload));
  s.received = 7;  // later changes do not touch a frame already built
  ASSERT_FALSE(append(s, 0xFFFE, payload));

  ASSERT_EQ(s.replay.size(), 2u);
  EXPECT_EQ(s.last_assigned, 2u);
  EXPECT_EQ(delivery_horizon(s), 2u);
  EXPECT_EQ(s.replay[0].first, 1u);
  // Layout: a 0x02 kind byte, the 2-byte sender, the 4-byte frame number, the 4-byte received
  // count, then the payload, all integers big-endian.
  EXPECT_EQ(*s.replay[0].second, std::string("\x02\x01\x02\x00\x00\x00\x01\x01\x02\x03\x04\xAA\xBB\xCC", 14));
  EXPECT_EQ(*s.replay[1].second, std::string("\x02\xFF\xFE\x00\x00\x00\x02\x00\x00\x00\x07\xAA\xBB\xCC", 14));
  EXPECT_EQ(s.transmitted, 0u) << "append sends nothing";
}

// The replay store holds at most 512 frames, and a refused append leaves both the numbering and
// the store unchanged.
TEST(Append, RefusesThe513thFrameAndExhaustedNumbers) {
  auto s = with_frames(512);
  auto p = bytes({1});
  EXPECT_EQ(append(s, 1, p), "Transport replay capacity reached");
  EXPECT_EQ(s.last_assigned, 512u);
  EXPECT_EQ(s.replay.size(), 512u);

  TransportState end;
  // Starting one below the top of the 32-bit number space, one more frame gets 0xFFFFFFFF; after
  // that the numbers are exhausted, so append refuses even though the store holds a single frame.
  end.last_assigned = end.transmitted = end.acknowledged = 0xFFFFFFFE;
  EXPECT_FALSE(append(end, 1, p));
  EXPECT_EQ(end.last_assigned, 0xFFFFFFFFu);
  EXPECT_EQ(append(end, 1, p), "Transport replay capacity reached");
  EXPECT_EQ(end.replay.size(), 1u);
}

TEST(Acknowledge, Table) {
  // Starting point for every case: frames 1..20 created, 15 handed out, 5 acknowledged.
  struct Case {
    const char* what;
    std::uint32_t n;
    bool replay;
    std::optional<std::string_view> error;
    // The expected acknowledged count, handed-out count and first stored frame number after the
    // case's acknowledge call.
    std::uint32_t acknowledged, transmitted, front;
  };
  // A plain acknowledgement only moves forward and drops the frames it covers. A replay
  // acknowledgement, sent when a browser resumes, also rewinds the handed-out count to n so later
  // frames go out again, but it cannot reach below frames already dropped.
  const Case cases[] = {
      {"plain advance drops acknowledged frames", 10, false, std::nullopt, 10, 15, 11},
      {"plain ack below acknowledged changes nothing", 3, false, std::nullopt, 5, 15, 6},
      {"plain ack of everything handed out", 15, false, std::nullopt, 15, 15, 16},
      {"plain ack above handed out", 16, false, "Invalid transport acknowledgement", 5, 15, 6},
      {"replay rewinds what was handed out", 10, true, std::nullopt, 10, 10, 11},
      {"replay at the earlier acknowledgement", 5, true, std::nullopt, 5, 5, 6},
      {"replay below the earlier acknowledgement", 4, true, "Transport history differs from resumed browser", 5, 15, 6},
      {"replay above handed out", 16, true, "Invalid transport acknowledgement", 5, 15, 6},
  };
  for (const auto& c : cases) {
    auto s = with_frames(20);
    s.transmitted = 15;
    // The shared baseline: acknowledging 5 drops frames 1 to 5, so the stored front is 6 before
    // the case runs.
    ASSERT_FALSE(acknowledge(s, 5, false));
    EXPECT_EQ(acknowledge(s, c.n, c.replay), c.error) << c.what;
    EXPECT_EQ(s.acknowledged, c.acknowledged) << c.what;
    EXPECT_EQ(s.transmitted, c.transmitted) << c.what;
    ASSERT_FALSE(s.replay.empty()) << c.what;
    EXPECT_EQ(s.replay.front().first, c.front) << c.what;
    EXPECT_EQ(s.replay.back().first, 20u) << c.what;
    EXPECT_EQ(s.last_assigned, 20u) << c.what;
  }
}

TEST(Acknowledge, ZeroIsAlwaysAcceptedOnAFreshStream) {
  TransportState s;
  EXPECT_FALSE(acknowledge(s, 0, false));
  EXPECT_FALSE(acknowledge(s, 0, true));
  // Nothing has been handed out yet, so any number above zero acknowledges a frame the browser
  // cannot have seen.
  EXPECT_EQ(acknowledge(s, 1, false), "Invalid transport acknowledgement");
}

// pump hands out frames only while fewer than 64 are unacknowledged; for example, after
// acknowledging 10 the window reaches 74, so frames 65 to 74 go out.
TEST(Pump, KeepsAtMost64UnacknowledgedFramesOnTheWire) {
  auto s = with_frames(100);
  auto c = make_connection();
  EXPECT_TRUE(pump(s, c, false));
  EXPECT_EQ(sent_numbers(c), range(1, 64));
  EXPECT_EQ(s.transmitted, 64u);

  EXPECT_TRUE(pump(s, c, false));
  EXPECT_TRUE(sent_numbers(c).empty()) << "no acknowledgement, no new frames";

  ASSERT_FALSE(acknowledge(s, 10, false));
  EXPECT_TRUE(pump(s, c, false));
  EXPECT_EQ(sent_numbers(c), range(65, 74));

  ASSERT_FALSE(acknowledge(s, 74, false));
  EXPECT_TRUE(pump(s, c, false));
  // Acknowledging 74 would allow frames up to 138, but only 100 exist, so frames 75 to 100 are
  // sent.
  EXPECT_EQ(sent_numbers(c), range(75, 100));
  EXPECT_EQ(s.transmitted, 100u);
}

TEST(Pump, SendsTheStoredBufferItselfAndTheSameBytesAfterAReplay) {
  auto s = with_frames(3);
  auto first = make_connection();
  ASSERT_TRUE(pump(s, first, false));
  std::vector<Message> a;
  first->take_all(a);
  ASSERT_EQ(a.size(), 3u);
  // Comparing pointers shows that the queue shares the stored frame buffer rather than holding a
  // copy of it.
  EXPECT_EQ(a[1].data.get(), s.replay[1].second.get()) << "queued without a copy";

  auto second = make_connection();  // the browser resumed on a new connection
  // A replay acknowledgement of 1 rewinds the handed-out count to 1, so frames 2 and 3 go out
  // again on the new connection with identical bytes.
  ASSERT_FALSE(acknowledge(s, 1, true));
  ASSERT_TRUE(pump(s, second, false));
  std::vector<Message> b;
  second->take_all(b);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(*b[0].data, *a[1].data);
  EXPECT_EQ(*b[1].data, *a[2].data);
}

TEST(Pump, DisconnectedPlayerGetsNothing) {
  auto s = with_frames(5);
  auto c = make_connection();
  // With the disconnected flag set, pump still reports success but queues nothing and leaves the
  // handed-out count at zero.
  EXPECT_TRUE(pump(s, c, true));
  EXPECT_EQ(c->size(), 0u);
  EXPECT_EQ(s.transmitted, 0u);
}

TEST(Pump, RefusedFrameIsNotCountedAsTransmittedAndGoesOutLater) {
  auto s = with_frames(10);
  auto c = make_connection();
  // Fills the queue to leave exactly four free slots; pump then returns false, and only the four
  // frames the queue accepted count as handed out.
  for (std::size_t i = 0; i < OutboundQueue::kCapacity - 4; ++i) ASSERT_TRUE(c->push(Message::text(make_payload("x"))));
  EXPECT_FALSE(pump(s, c, false));
  EXPECT_EQ(s.transmitted, 4u);
  std::vector<Message> drained;
  c->take_all(drained);
  EXPECT_TRUE(pump(s, c, false));
  EXPECT_EQ(sent_numbers(c), range(5, 10));
}

TEST(Pump, ClosedConnectionRefuses) {
  auto s = with_frames(1);
  auto c = make_connection();
  c->close();
  EXPECT_FALSE(pump(s, c, false));
  EXPECT_EQ(s.transmitted, 0u);
}

// A notice for the same expected number is held back until 250 ms have passed since the last
// notice; a different number goes out at once. The notice's JSON keys come out in sorted order.
TEST(GapNotice, AtMostOncePerExpectedNumberEvery250ms) {
  ManualClock clock;
  TransportState s;
  auto c = make_connection();
  auto texts = [&] {
    std::vector<Message> out;
    c->take_all(out);
    std::vector<std::string> t;
    for (auto& m : out) t.push_back(*m.data);
    return t;
  };
  using V = std::vector<std::string>;

  gap_notice(s, c, 1, false, clock.now());
  EXPECT_EQ(texts(), V{R"({"expected":1,"type":"transport_gap","wait":false})"});
  clock.advance(std::chrono::milliseconds(249));
  gap_notice(s, c, 1, true, clock.now());
  EXPECT_EQ(texts(), V{}) << "same number within 250 ms";
  gap_notice(s, c, 2, true, clock.now());
  EXPECT_EQ(texts(), V{R"({"expected":2,"type":"transport_gap","wait":true})"}) << "another number";
  // The limit is measured from the last notice sent (the one for 2), not from the first notice, so
  // 250 ms later a notice for 2 goes out again.
  clock.advance(std::chrono::milliseconds(250));
  gap_notice(s, c, 2, false, clock.now());
  EXPECT_EQ(texts(), V{R"({"expected":2,"type":"transport_gap","wait":false})"}) << "250 ms later";
  EXPECT_EQ(s.last_gap_expected, 2u);
  EXPECT_EQ(s.last_gap_at, clock.now());
}

TEST(GapNotice, RefusedNoticeStillCountsForTheLimit) {
  ManualClock clock;
  TransportState s;
  auto c = make_connection();
  c->close();
  // The connection is closed, so the push is refused, yet the number and the time are still
  // recorded.
  gap_notice(s, c, 4, false, clock.now());
  EXPECT_EQ(s.last_gap_expected, 4u);
  ASSERT_TRUE(s.last_gap_at.has_value());
}

}  // namespace
}  // namespace qv::reliable
