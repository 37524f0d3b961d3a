// Random schedules against the reliable transport: several browsers send frames to
// one another or to everybody, read their queues at random moments, acknowledge at
// random, lose their sockets and resume. Whatever the schedule, every browser must
// end up with every frame the relay accepted for it exactly once, in the order the
// relay numbered them, and no replay buffer may ever hold more than 512 frames.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <random>

#include "match_fixture.hpp"

namespace qv::testing {
namespace {

struct Browser {
  bool online = true;
  std::vector<std::pair<std::uint16_t, Bytes>> mine;  // own frame s is mine[s - 1]
  std::uint32_t next = 1;                              // next own frame number to send
  std::uint32_t have = 0;                              // relay -> browser, in order
  std::vector<std::string> got;                        // payloads in arrival order
  std::uint32_t probe = 0;
};

class TransportModel {
 public:
  // `resume_per_mille`: chance that a picked offline browser comes back; small
  // values keep receivers away long enough to fill their buffers.
  TransportModel(std::uint64_t seed, int players, int resume_per_mille)
      : rng_(seed), players_(players), resume_per_mille_(resume_per_mille) {
    f_.make_room(players, lobby::Phase::playing, true);
    browsers_.resize(players + 1);
    expected_.resize(players + 1);
  }

  void random_step() {
    notice_dropped_connections();
    const int id = pick_player();
    Browser& b = browsers_[id];
    if (!b.online) {
      if (int(rng_() % 1000) < resume_per_mille_) resume(id);
    } else if (const int action = int(rng_() % 100); action < 55) {
      send_next(id);
    } else if (action < 80) {
      read(id);
    } else if (action < 90) {
      acknowledge(id);
    } else if (action < 91 && rng_() % 8 == 0) {
      drop(id);
    } else if (action < 92 && rng_() % 4 == 0) {
      // Other traffic (room events, chat) has filled the socket's queue: the
      // next frame for this browser cannot be queued.
      f_.fill_queue(id);
    }
    // Wall time goes by, so gap notices for the same number are not held back
    // for ever.
    f_.clock.advance(std::chrono::milliseconds(rng_() % 20));
    check_invariants();
  }

  // Everybody comes back, reads, acknowledges and resends until nothing moves.
  void settle() {
    for (int round = 0; round < 20000; ++round) {
      f_.clock.advance(std::chrono::milliseconds(300));
      notice_dropped_connections();
      for (int id = 1; id <= players_; ++id)
        if (!browsers_[id].online) resume(id);
      for (int id = 1; id <= players_; ++id) {
        read(id);
        acknowledge(id);
        read(id);
        for (int k = 0; k < 8 && browsers_[id].next <= browsers_[id].mine.size(); ++k) send_next(id, false);
      }
      check_invariants();
      if (done()) return;
    }
    FAIL() << "the transport did not settle";
  }

  void verify() {
    for (int id = 1; id <= players_; ++id) {
      const auto& s = f_.stream(id);
      EXPECT_EQ(s.received, browsers_[id].mine.size()) << "all frames of player " << id << " accepted";
      EXPECT_EQ(browsers_[id].have, s.last_assigned) << "player " << id;
      EXPECT_EQ(browsers_[id].got, expected_[id]) << "player " << id << " got its frames once and in order";
    }
  }

  std::size_t largest_buffer() const { return largest_; }
  std::size_t drops() const { return drops_; }
  std::size_t waits() const { return waits_; }
  std::size_t slow_drops() const { return slow_drops_; }

 private:
  int pick_player() { return 1 + int(rng_() % players_); }

  // The relay marked a slow browser disconnected: its connection task ends, and
  // whatever was still queued for it is lost with the socket.
  bool live(int id) {
    if (browsers_[id].online && f_.player(id).disconnected_at) {
      ++slow_drops_;
      drop(id);
    }
    return browsers_[id].online;
  }
  void notice_dropped_connections() {
    for (int id = 1; id <= players_; ++id) live(id);
  }

  void drop(int id) {
    browsers_[id].online = false;
    f_.player(id).disconnected_at = f_.clock.now();
    f_.conn[id]->close();
    ++drops_;
  }

  void resume(int id) {
    f_.reconnect(id);
    browsers_[id].online = true;
    command(id, true);
  }

  // A `transport` command; a refusal can only mean the browser's queue is full,
  // and then its connection ends.
  void command(int id, bool replay) {
    auto result = f_.transport(id, browsers_[id].have, ++browsers_[id].probe, replay);
    if (result == "Slow transport connection") {
      drop(id);
      return;
    }
    ASSERT_EQ(result, lobby::kOk);
  }

  void send_next(int id, bool may_create = true) {
    if (!live(id)) return;
    Browser& b = browsers_[id];
    if (b.next > b.mine.size()) {
      if (!may_create) return;
      const int pick = int(rng_() % (players_ + 1));
      std::uint16_t to = pick == 0 || pick == id ? 0xFFFF : std::uint16_t(pick);
      Bytes payload{std::uint8_t(id)};
      put32(payload, std::uint32_t(b.mine.size() + 1));
      for (std::size_t n = rng_() % 4; n > 0; --n) payload.push_back(std::uint8_t(rng_()));
      b.mine.emplace_back(to, std::move(payload));
    }
    const auto& [to, payload] = b.mine[b.next - 1];
    const std::uint32_t before = f_.stream(id).received;
    ASSERT_EQ(f_.binary(id, reliable_frame(to, b.next, b.have, payload)), lobby::kOk);
    if (f_.stream(id).received == before + 1) {
      // Accepted now: this is its place in every receiver's stream.
      for (int r = 1; r <= players_; ++r)
        if (r != id && (to == 0xFFFF || to == r)) expected_[r].emplace_back(payload.begin(), payload.end());
    }
    ++b.next;
  }

  void read(int id) {
    if (!live(id)) return;
    Browser& b = browsers_[id];
    for (auto& m : LobbyFixture::drain(f_.conn[id])) {
      if (m.kind == MessageKind::binary) {
        Frame frame = read_frame(*m.data);
        ASSERT_EQ(frame.number, b.have + 1) << "player " << id << " saw a hole or a repeat";
        b.have = frame.number;
        b.got.push_back(frame.payload);
        continue;
      }
      if (*m.data == "filler") continue;
      auto event = boost::json::parse(*m.data).as_object();
      const auto type = event.at("type").as_string();
      // Both answers say which own frame the relay needs next; everything before
      // it was accepted, so sending again from there is always safe.
      if (type == "transport_gap") {
        if (event.at("wait").as_bool()) ++waits_;
        b.next = std::uint32_t(event.at("expected").to_number<std::uint64_t>());
      } else if (type == "transport_ack") {
        b.next = std::uint32_t(event.at("sent").to_number<std::uint64_t>()) + 1;
      }
    }
  }

  void acknowledge(int id) {
    if (live(id)) command(id, false);
  }

  void check_invariants() {
    for (int id = 1; id <= players_; ++id) {
      const auto& s = f_.stream(id);
      ASSERT_LE(s.replay.size(), reliable::kReplayCapacity);
      largest_ = std::max(largest_, s.replay.size());
      ASSERT_LE(s.acknowledged, s.transmitted);
      ASSERT_LE(s.transmitted, s.last_assigned);
      for (std::size_t i = 0; i < s.replay.size(); ++i)
        ASSERT_EQ(s.replay[i].first, s.acknowledged + 1 + i) << "buffer consecutive after the acknowledgement";
    }
  }

  bool done() {
    for (int id = 1; id <= players_; ++id) {
      const auto& b = browsers_[id];
      if (!b.online || b.next <= b.mine.size()) return false;
      if (f_.stream(id).received != b.mine.size() || b.have != f_.stream(id).last_assigned) return false;
    }
    return true;
  }

  std::mt19937_64 rng_;
  int players_;
  int resume_per_mille_;
  MatchFixture f_;
  std::vector<Browser> browsers_;
  std::vector<std::vector<std::string>> expected_;
  std::size_t largest_ = 0, drops_ = 0, waits_ = 0, slow_drops_ = 0;
};

TEST(TransportProperty, EveryFrameArrivesOnceInRelayOrderWhateverTheSchedule) {
  std::size_t largest = 0, waits = 0, drops = 0, slow_drops = 0;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    TransportModel model(seed, 2 + int(seed % 4), seed % 2 ? 30 : 2);
    for (int step = 0; step < 12000; ++step) {
      model.random_step();
      if (::testing::Test::HasFatalFailure()) FAIL() << "seed " << seed << " step " << step;
    }
    model.settle();
    if (::testing::Test::HasFatalFailure()) FAIL() << "seed " << seed;
    model.verify();
    largest = std::max(largest, model.largest_buffer());
    waits += model.waits();
    drops += model.drops();
    slow_drops += model.slow_drops();
  }
  // The schedules must actually reach the limits they are meant to test.
  EXPECT_EQ(largest, reliable::kReplayCapacity);
  EXPECT_GT(waits, 0u);
  EXPECT_GT(drops, 0u);
  EXPECT_GT(slow_drops, 0u) << "receivers dropped by the relay for a full queue";
}

}  // namespace
}  // namespace qv::testing
