// A relay taken over through its image must go on exactly as the original would:
// the same later commands, packets, clock steps and sweeps on both must put the
// same bytes in every browser's queue.
#include <gtest/gtest.h>

#include <random>

#include "lobby/connection_lifecycle.hpp"
#include "lobby/packet_relay.hpp"
#include "lobby/reliable_frames.hpp"
#include "match/match_fixture.hpp"
#include "state_image_fixture.hpp"

using namespace std::chrono_literals;

namespace qv::testing {
namespace {

// --- random schedules across hand-overs ------------------------------------

// The original relay runs alone until its first hand-over; from then on the
// restored one gets every step too, and is itself handed over now and then, so a
// relay several hand-overs old is compared with one that never stopped.
class HandedOverTwins {
 public:
  explicit HandedOverTwins(std::uint64_t seed) : rng_(seed) {}

  void random_step() {
    ++steps_;
    if (rng_() % 150 == 0) {
      // What was queued went out before the hand-over.
      for (auto& b : a_->browsers) LobbyFixture::drain(b.conn);
      if (b_)
        for (auto& b : b_->browsers) LobbyFixture::drain(b.conn);
      b_ = hand_over(b_ ? *b_ : *a_);
      ++hand_overs_;
      if (::testing::Test::HasFailure()) return;
    }
    heartbeats();
    act(int(rng_() % kImageBrowsers));
    const Duration jumps[] = {19s, 20s, 24s, 25s, 119s, 120s, 179s, 180s};
    const int kind = int(rng_() % 1000);
    const Duration step = kind < 700   ? Duration(milliseconds(rng_() % 100))
                          : kind < 995 ? Duration(milliseconds(100 + rng_() % 900))
                                       : Duration(jumps[rng_() % std::size(jumps)]);
    each([&](ImageRelay& r) { r.advance(step); });
    compare();
  }

  int hand_overs() const { return hand_overs_; }

 private:
  // Reads the original's state to choose what a browser does; both relays then
  // get exactly the same message.
  ImageRelay& a() { return *a_; }

  void heartbeats() {
    for (int k = 0; k < kImageBrowsers; ++k) {
      if (silent_[k] || a().clock.now() - heartbeat_[k] < 10s) continue;
      heartbeat_[k] = a().clock.now();
      command(k, wire::cmd::Status{});
    }
  }

  const lobby::Room* room_of(int i) {
    const auto& seat = a().browsers[i].seat;
    return seat ? a().state.rooms.find(seat->room) : nullptr;
  }
  const lobby::PlayerRecord* player_of(int i) {
    const lobby::Room* room = room_of(i);
    return room ? lobby::find_player(*room, a().browsers[i].seat->player) : nullptr;
  }

  void act(int i) {
    if (rng_() % 12 == 0) silent_[i] = !silent_[i];
    const int action = silent_[i] ? 100 : int(rng_() % 100);
    const lobby::Room* room = room_of(i);
    const bool playing = room && room->phase == lobby::Phase::playing;
    if (action < 6) {
      const unsigned visitor = rng_() % 5 ? 1 + unsigned(i) : 1 + unsigned(rng_() % kImageBrowsers);
      command(i, wire::cmd::Presence{visitor_id(visitor)});
    } else if (action < 10) {
      command(i, wire::cmd::Status{});
    } else if (action < 14) {
      if (rng_() % 2)
        command(i, wire::cmd::Activity{"td", "singleplayer", "scg0" + std::to_string(rng_() % 3) + "ea"});
      else
        command(i, wire::cmd::Activity{std::nullopt, "launcher", std::nullopt});
    } else if (action < 18) {
      command(i, LobbyFixture::create_command("Player" + std::to_string(i)));
      negotiate(i);
    } else if (action < 24) {
      std::string code = "no-such-room";
      if (!a().state.rooms.empty()) {
        auto it = a().state.rooms.begin();
        std::advance(it, rng_() % a().state.rooms.size());
        code = it->first;
      }
      command(i, LobbyFixture::join_command(code, "Player" + std::to_string(i)));
      negotiate(i);
    } else if (action < 28) {
      negotiate(i);
    } else if (action < 32) {
      if (!room) return;
      const std::string code = a().browsers[i].seat->room;
      const std::string hash = room->settings.map_hash;
      for (int k = 0; k < kImageBrowsers; ++k)
        if (a().browsers[k].seat && a().browsers[k].seat->room == code) command(k, wire::cmd::Ready{true, hash});
      for (int k = 0; k < kImageBrowsers; ++k)
        if (a().browsers[k].seat && a().browsers[k].seat->room == code) command(k, wire::cmd::Start{});
    } else if (action < 34) {
      command(i, wire::cmd::Leave{});
    } else if (action < 39) {
      command(i, QuickFixture::request(10 + unsigned(i), "Quick" + std::to_string(i),
                                       {QuickFixture::map("SCG01EA", 1)}));
    } else if (action < 42) {
      each([](ImageRelay& r) {
        lobby::run_sweep(r.state);  // the quick-match timer's tick
        lobby::run_matchmaker(r.state);
      });
    } else if (action < 44) {
      each([](ImageRelay& r) { lobby::run_sweep(r.state); });  // a keep-alive tick
    } else if (action < 48) {
      reconnect(i);
    } else if (action < 53) {
      resume(i);
    } else if (action < 68) {
      if (playing) reliable_frame(i, *room);
    } else if (action < 74) {
      if (playing) packet(i, *room);
    } else if (action < 79) {
      if (playing) acknowledge(i);
    } else if (action < 89) {
      command(i, wire::cmd::Chat{"hello " + std::to_string(rng_() % 10)});
    } else if (action < 91) {
      command(i, wire::cmd::Player{std::uint8_t(rng_() % 2), std::uint8_t(rng_() % 6)});
    } else if (action < 93) {
      command(i, wire::cmd::Publish{bool(rng_() % 2), 2 + rng_() % 5});
    } else if (action < 95) {
      // The relay ends a connection: its Close is queued now, its end comes later.
      each([&](ImageRelay& r) { queue_message(r.browsers[i].conn, Message::close()); });
      closing_[i] = true;
    }
  }

  // Browsers of this build negotiate the reliable transport once seated; now and
  // then one of an older build does not, and its match cannot start.
  void negotiate(int i) {
    if (rng_() % 10 == 0) return;
    command(i, wire::cmd::Transport{0, false, std::uint32_t(rng_() % 100)});
  }

  // A frame numbered as the browser would (now and then one ahead, leaving a gap,
  // or one it sent before), acknowledging part of what it was sent.
  void reliable_frame(int i, const lobby::Room& room) {
    const lobby::PlayerRecord* me = player_of(i);
    if (!me) return;
    const std::uint32_t received = me->transport.received;
    const int pick = int(rng_() % 10);
    const std::uint32_t number = pick < 8 ? received + 1 : pick < 9 ? received + 2 : received;
    std::uint16_t recipient = lobby::kEveryone;
    if (rng_() % 3 == 0) {
      auto it = room.players.begin();
      std::advance(it, rng_() % room.players.size());
      recipient = it->first;
    }
    const auto& t = me->transport;
    const std::uint32_t ack = t.acknowledged + std::uint32_t(rng_() % (t.transmitted - t.acknowledged + 1));
    const Bytes frame = testing::reliable_frame(recipient, number, ack, {std::uint8_t(rng_()), std::uint8_t(i)});
    binary(i, frame);
  }

  void packet(int i, const lobby::Room& room) {
    auto it = room.players.begin();
    std::advance(it, rng_() % room.players.size());
    binary(i, plain_packet(rng_() % 4 ? it->first : lobby::kEveryone, 1 + rng_() % 8, std::uint8_t(rng_())));
  }

  // A browser reports what it holds; after a resume it asks for the rest again.
  void acknowledge(int i) {
    const lobby::PlayerRecord* me = player_of(i);
    if (!me) return;
    const auto& t = me->transport;
    const std::uint32_t n = t.acknowledged + std::uint32_t(rng_() % (t.transmitted - t.acknowledged + 1));
    command(i, wire::cmd::Transport{n, rng_() % 4 == 0, std::uint32_t(rng_() % 1000)});
  }

  // The socket dropped and the tab came back on a new connection; it remembers
  // the seat it had, to resume it.
  void reconnect(int i) {
    if (a().browsers[i].seat) lost_seat_[i] = *a().browsers[i].seat;
    each([&](ImageRelay& r) {
      lobby::connection_ended(r.state, r.browsers[i].conn);
      r.browsers[i].conn->close();
      r.browsers[i] = LobbyFixture::Browser{};
    });
    closing_[i] = false;
  }

  // With the token issued for the seat, whenever that was; a seat already gone is
  // asked for with the token the browser last knew.
  void resume(int i) {
    if (!lost_seat_[i]) return;
    const lobby::SeatBinding lost = *lost_seat_[i];
    wire::cmd::Resume r;
    r.room = lost.room;
    r.peer = lost.player;
    r.token = std::string(32, '0');
    if (const lobby::Room* room = a().state.rooms.find(lost.room)) {
      r.match_id = room->match_id;
      if (const lobby::PlayerRecord* p = lobby::find_player(*room, lost.player)) r.token = p->resume_token;
    }
    command(i, r);
  }

  void binary(int i, const Bytes& bytes) {
    if (closing_[i]) return reconnect(i);
    std::string answers[2];
    int k = 0;
    each([&](ImageRelay& r) { answers[k++] = text_of(lobby::handle_binary(r.state, r.browsers[i].seat, r.browsers[i].conn, bytes)); });
    if (b_) {
      ASSERT_EQ(answers[0], answers[1]) << "browser " << i << " at step " << steps_;
    }
  }

  void command(int i, wire::Command c) {
    // After the relay's Close the connection task ends instead of reading on.
    if (closing_[i]) return reconnect(i);
    std::string answers[2];
    int k = 0;
    each([&](ImageRelay& r) { answers[k++] = text_of(r.run(r.browsers[i], c)); });
    if (b_) {
      ASSERT_EQ(answers[0], answers[1]) << "browser " << i << " at step " << steps_;
    }
  }

  static std::string text_of(const lobby::Result& r) { return r ? std::string(*r) : "<ok>"; }

  template <class Step>
  void each(Step&& step) {
    step(*a_);
    if (b_) step(*b_);
  }

  void compare() {
    for (int i = 0; i < kImageBrowsers; ++i) {
      auto mine = wire_messages(a().browsers[i].conn);
      if (!b_) continue;
      ASSERT_EQ(mine, wire_messages(b_->browsers[i].conn)) << "browser " << i << " at step " << steps_;
      ASSERT_EQ(a().browsers[i].seat.has_value(), b_->browsers[i].seat.has_value());
    }
    if (b_) {
      ASSERT_EQ(a().status_timer, b_->status_timer) << "at step " << steps_;
    }
  }

  std::mt19937_64 rng_;
  std::unique_ptr<ImageRelay> a_ = std::make_unique<ImageRelay>();
  std::unique_ptr<ImageRelay> b_;
  std::array<bool, kImageBrowsers> closing_{};
  std::array<bool, kImageBrowsers> silent_{};
  std::array<Instant, kImageBrowsers> heartbeat_{};
  std::array<std::optional<lobby::SeatBinding>, kImageBrowsers> lost_seat_{};
  int steps_ = 0;
  int hand_overs_ = 0;
};

TEST(StateImage, ARelayHandedOverGoesOnExactlyAsTheOriginal) {
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    HandedOverTwins twins(seed);
    for (int step = 0; step < 2500; ++step) {
      twins.random_step();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GE(twins.hand_overs(), 5);
  }

}

// --- chosen moments --------------------------------------------------------

// Both relays, the original and the one handed over from it, get every step.
struct HandOverTest : ::testing::Test {
  std::unique_ptr<ImageRelay> a = std::make_unique<ImageRelay>();
  std::unique_ptr<ImageRelay> b;

  template <class Step>
  void both(Step&& step) {
    step(*a);
    step(*b);
  }

  void hand_over_now() {
    for (auto& br : a->browsers) LobbyFixture::drain(br.conn);
    b = hand_over(*a);
  }

  // Every browser's queue holds the same bytes in both; returns browser i's.
  std::vector<std::pair<MessageKind, std::string>> same_queues(int i) {
    std::vector<std::pair<MessageKind, std::string>> wanted;
    for (int k = 0; k < kImageBrowsers; ++k) {
      auto mine = wire_messages(a->browsers[k].conn);
      EXPECT_EQ(mine, wire_messages(b->browsers[k].conn)) << "browser " << k;
      if (k == i) wanted = std::move(mine);
    }
    return wanted;
  }

  static void ok(const lobby::Result& r) { EXPECT_FALSE(r.has_value()) << *r; }

  // Browsers 0 and 1 in one room of `a`, both negotiated, started when `playing`.
  std::string two_player_room(bool playing) {
    ok(a->run(a->browsers[0], LobbyFixture::create_command("Host")));
    const std::string code = a->browsers[0].seat->room;
    ok(a->run(a->browsers[1], LobbyFixture::join_command(code, "Guest")));
    for (int k : {0, 1}) ok(a->run(a->browsers[k], wire::cmd::Transport{0, false, 0}));
    if (playing) {
      const std::string hash = a->state.rooms.at(code).settings.map_hash;
      for (int k : {0, 1}) ok(a->run(a->browsers[k], wire::cmd::Ready{true, hash}));
      ok(a->run(a->browsers[0], wire::cmd::Start{}));
    }
    for (auto& br : a->browsers) LobbyFixture::drain(br.conn);
    return code;
  }
};

TEST_F(HandOverTest, ALostSeatGoesAtExactlyTheEndOfItsWindow) {
  struct Case {
    bool playing;
    Duration window;
  };
  for (const Case c : {Case{false, 180s}, Case{true, 20s}}) {
    SCOPED_TRACE(c.playing ? "match" : "lobby");
    a = std::make_unique<ImageRelay>();
    const std::string code = two_player_room(c.playing);
    lobby::connection_ended(a->state, a->browsers[1].conn);
    a->browsers[1].conn->close();
    a->advance(c.window / 2);
    hand_over_now();

    both([&](ImageRelay& r) {
      r.advance(c.window / 2 - 1ms);
      lobby::run_sweep(r.state);
    });
    same_queues(0);
    ASSERT_TRUE(b->state.rooms.at(code).players.contains(2)) << "gone before its window ended";

    both([&](ImageRelay& r) {
      r.advance(1ms);
      lobby::run_sweep(r.state);
    });
    const auto got = same_queues(0);
    EXPECT_FALSE(got.empty()) << "the host hears of the seat that went";
    EXPECT_FALSE(b->state.rooms.at(code).players.contains(2)) << "kept past its window";
  }
}

TEST_F(HandOverTest, AResumeWithATokenFromBeforeReplaysTheSameBytes) {
  const std::string code = two_player_room(true);
  const auto send = [&](ImageRelay& r, std::uint32_t number) {
    ok(lobby::handle_binary(r.state, r.browsers[0].seat, r.browsers[0].conn,
                            reliable_frame(lobby::kEveryone, number, 0, {std::uint8_t(number), 0x5a})));
  };
  for (std::uint32_t n = 1; n <= 3; ++n) send(*a, n);
  std::vector<std::string> first_sent;
  for (auto& [kind, bytes] : wire_messages(a->browsers[1].conn))
    if (kind == MessageKind::binary) first_sent.push_back(bytes);
  ASSERT_EQ(first_sent.size(), 3u);
  // The guest confirms the first frame only, loses its socket, and more arrive
  // for it while it is away.
  ok(a->run(a->browsers[1], wire::cmd::Transport{1, false, 0}));
  const lobby::PlayerRecord& guest = a->state.rooms.at(code).players.at(2);
  const std::string token = guest.resume_token;
  const std::optional<std::string> match = a->state.rooms.at(code).match_id;
  lobby::connection_ended(a->state, a->browsers[1].conn);
  a->browsers[1].conn->close();
  for (std::uint32_t n = 4; n <= 5; ++n) send(*a, n);
  hand_over_now();
  ASSERT_EQ(b->state.rooms.at(code).players.at(2).transport.replay.size(), 4u);

  both([&](ImageRelay& r) {
    r.advance(3s);
    r.browsers[1] = LobbyFixture::Browser{};
    ok(r.run(r.browsers[1], wire::cmd::Resume{code, 2, token, match}));
    ok(r.run(r.browsers[1], wire::cmd::Transport{1, true, 7}));
  });
  std::vector<std::string> replayed;
  for (auto& [kind, bytes] : same_queues(1))
    if (kind == MessageKind::binary) replayed.push_back(bytes);
  ASSERT_EQ(replayed.size(), 4u);
  EXPECT_EQ(replayed[0], first_sent[1]);
  EXPECT_EQ(replayed[1], first_sent[2]);

  // The stream goes on: acknowledged frames leave the buffer, new ones are numbered on.
  both([&](ImageRelay& r) {
    ok(r.run(r.browsers[1], wire::cmd::Transport{5, false, 8}));
    send(r, 6);
  });
  const auto after = same_queues(1);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(read_frame(after[1].second).number, 6u);
  EXPECT_EQ(b->state.rooms.at(code).players.at(2).transport.replay.size(), 1u);
}

// A connection whose queue closed after the last walk of the visitor table is
// still listed there; the new relay must walk for it as the old one would have.
TEST_F(HandOverTest, AClosureNotWalkedYetIsWalkedAfterTheHandOver) {
  for (int k : {0, 1}) ok(a->run(a->browsers[k], wire::cmd::Presence{visitor_id(1 + unsigned(k))}));
  // The last push more than a second ago, the last walk just now.
  a->advance(1500ms);
  lobby::run_sweep(a->state);
  a->advance(1100ms);
  lobby::run_sweep(a->state);
  queue_message(a->browsers[1].conn, Message::close());
  hand_over_now();

  both([&](ImageRelay& r) { ok(r.run(r.browsers[0], wire::cmd::Status{})); });
  EXPECT_EQ(same_queues(0).size(), 2u) << "the push of the visitor that went, and the answer";
  EXPECT_EQ(b->state.visitors.visitor_count(), 1u);
}

// A push the old process owed goes out when its second ends, whenever the new
// process reads the image.
TEST_F(HandOverTest, AnOwedStatusPushGoesOutWhenItsSecondEnds) {
  struct Case {
    Duration read_later;
    bool pushed_at_once;
  };
  for (const Case c : {Case{0ms, false}, Case{300ms, false}, Case{1s, true}, Case{5s, true}}) {
    SCOPED_TRACE(std::to_string(c.read_later.count()));
    a = std::make_unique<ImageRelay>();
    for (int k : {0, 1}) ok(a->run(a->browsers[k], wire::cmd::Presence{visitor_id(1 + unsigned(k))}));
    a->advance(200ms);
    ok(a->run(a->browsers[1], wire::cmd::Activity{"td", "singleplayer", "scg01ea"}));
    ASSERT_TRUE(a->state.status_push.deferred);
    const Instant due = *a->state.status_push.last_push + 1s;
    for (auto& br : a->browsers) LobbyFixture::drain(br.conn);

    base::ImageWriter out;
    lobby::write_relay_state(out, a->state);
    b = std::make_unique<ImageRelay>();
    b->clock.t = a->clock.t + c.read_later;
    base::ImageReader in(out.data());
    lobby::read_relay_state(in, b->state, base::kImageFormat);
    const ConnHandle watcher = in.handles().at(*out.handle_number(a->browsers[0].conn) - 1);
    lobby::resume_status_push(b->state);

    const auto pushed = LobbyFixture::texts(watcher);
    if (c.pushed_at_once) {
      EXPECT_EQ(pushed.size(), 1u);
      EXPECT_FALSE(b->status_timer.has_value());
      EXPECT_FALSE(b->state.status_push.deferred);
    } else {
      EXPECT_TRUE(pushed.empty());
      EXPECT_EQ(b->status_timer, std::optional<Instant>(due)) << "woken when the old timer would have fired";
      b->advance(due - b->clock.now());
      a->advance(due - a->clock.now());
      const auto later = LobbyFixture::texts(watcher);
      EXPECT_EQ(later, LobbyFixture::texts(a->browsers[0].conn));
      EXPECT_EQ(later.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace qv::testing
