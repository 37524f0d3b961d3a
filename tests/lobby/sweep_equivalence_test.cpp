// The sweep before every command walks the rooms, the presence table and the
// activity table only when something there is due. Skipping a walk must never
// change what any browser hears: two relays get the same random schedule of
// commands, ticks, lost connections and clock steps, one walking as usual and one
// made to walk everything before every step, and every browser must receive the
// same texts from both, and every command the same answer.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "lobby/connection_lifecycle.hpp"
#include "quick/quick_fixture.hpp"

using namespace std::chrono_literals;

namespace qv::testing {
namespace {

constexpr int kBrowsers = 6;

struct Relay : QuickFixture {
  std::array<Browser, kBrowsers> browsers;

  // Every due time and every last walk long past: the next sweep walks
  // everything, whichever of the two reasons it heeds.
  void force_walks() {
    lobby::make_every_walk_due(state);
  }
};

std::string text_of(const lobby::Result& r) { return r ? std::string(*r) : "<ok>"; }

class TwinRelays {
 public:
  explicit TwinRelays(std::uint64_t seed) : rng_(seed) {}

  void random_step() {
    // Pages repeat `status` every 10 s unless frozen (a jump of the clock) or
    // silent (a tab in the background); the walks for expired visitors need
    // visitors that stay long enough to expire one by one.
    for (int k = 0; k < kBrowsers; ++k) {
      if (silent_[k] || a_.clock.now() - heartbeat_[k] < 10s) continue;
      heartbeat_[k] = a_.clock.now();
      command(k, wire::cmd::Status{});
    }
    const int i = int(rng_() % kBrowsers);
    if (rng_() % 10 == 0) silent_[i] = !silent_[i];
    // A silent tab sends nothing at all.
    const int action = silent_[i] ? 100 : int(rng_() % 100);
    if (action < 10) {
      // Mostly a visitor of the tab's own, now and then one another tab uses too.
      const unsigned visitor = rng_() % 5 ? 1 + unsigned(i) : 1 + unsigned(rng_() % kBrowsers);
      command(i, wire::cmd::Presence{visitor_id(visitor)});
    } else if (action < 22) {
      command(i, wire::cmd::Status{});
    } else if (action < 28) {
      if (rng_() % 2)
        command(i, wire::cmd::Activity{"td", "singleplayer", "scg0" + std::to_string(rng_() % 3) + "ea"});
      else
        command(i, wire::cmd::Activity{std::nullopt, "launcher", std::nullopt});
    } else if (action < 34) {
      command(i, LobbyFixture::create_command("Player" + std::to_string(i)));
    } else if (action < 44) {
      // A code the first relay knows is the same in both: room codes come from the
      // same seeded source in the same order.
      std::string code = "no-such-room";
      if (!a_.state.rooms.empty()) {
        auto it = a_.state.rooms.begin();
        std::advance(it, rng_() % a_.state.rooms.size());
        code = it->first;
      }
      command(i, LobbyFixture::join_command(code, "Player" + std::to_string(i)));
    } else if (action < 52) {
      command(i, wire::cmd::Ready{true, std::string(64, 'a')});
    } else if (action < 58) {
      command(i, wire::cmd::Start{});
    } else if (action < 66) {
      // Everybody in the tab's room gets ready and the host starts at once.
      if (!a_.browsers[i].seat) return;
      const std::string code = a_.browsers[i].seat->room;
      const auto* room = a_.state.rooms.find(code);
      if (!room) return;
      const std::string hash = room->settings.map_hash;
      for (int k = 0; k < kBrowsers; ++k)
        if (a_.browsers[k].seat && a_.browsers[k].seat->room == code) command(k, wire::cmd::Ready{true, hash});
      for (int k = 0; k < kBrowsers; ++k)
        if (a_.browsers[k].seat && a_.browsers[k].seat->room == code) command(k, wire::cmd::Start{});
    } else if (action < 71) {
      command(i, wire::cmd::Leave{});
    } else if (action < 79) {
      // Each tab its own visitor, so that two queued tabs can be paired.
      command(i, QuickFixture::request(10 + unsigned(i), "Quick" + std::to_string(i), {QuickFixture::map("SCG01EA", 1)}));
    } else if (action < 85) {
      both([&](Relay& r) {
        lobby::run_sweep(r.state);  // the quick-match timer's tick
        lobby::run_matchmaker(r.state);
      });
    } else if (action < 89) {
      both([&](Relay& r) { lobby::run_sweep(r.state); });  // a keep-alive tick
    } else if (action < 94) {
      reconnect(i);  // the socket dropped
    } else if (action < 96) {
      // The relay ends a connection: its Close is queued now, its end handled at a
      // later step; meanwhile other browsers' commands sweep past it.
      both([&](Relay& r) { queue_message(r.browsers[i].conn, Message::close()); });
      closing_[i] = true;
    }
    // Steps under a second, so that each window (a match seat's 20 s, a presence's
    // 25 s, a quick lobby's 120 s, a lobby seat's 180 s) mostly ends between two
    // commands that come well within a second of each other; rarely a jump of a
    // whole window, after which everything is due at once.
    const Duration jumps[] = {19s, 24s, 119s, 179s};
    const int kind = int(rng_() % 1000);
    const Duration step = kind < 700   ? Duration(std::chrono::milliseconds(rng_() % 100))
                          : kind < 998 ? Duration(std::chrono::milliseconds(100 + rng_() % 900))
                                       : Duration(jumps[rng_() % std::size(jumps)]);
    a_.clock.advance(step);
    b_.clock.advance(step);
    compare_queues();
  }

  void compare_queues() {
    for (int i = 0; i < kBrowsers; ++i) {
      ASSERT_EQ(LobbyFixture::texts(a_.browsers[i].conn), LobbyFixture::texts(b_.browsers[i].conn))
          << "browser " << i << " at step " << steps_;
    }
    ASSERT_EQ(a_.state.rooms.size(), b_.state.rooms.size()) << "at step " << steps_;
    ASSERT_EQ(a_.state.visitors.visitor_count(), b_.state.visitors.visitor_count()) << "at step " << steps_;
  }

 private:
  template <class Step>
  void both(Step&& step) {
    ++steps_;
    b_.force_walks();
    step(a_);
    step(b_);
  }

  // The connection task ends (its disconnect steps, then its queue closes) and the
  // tab comes back on a new connection.
  void reconnect(int i) {
    both([&](Relay& r) {
      lobby::connection_ended(r.state, r.browsers[i].conn);
      r.browsers[i].conn->close();
      r.browsers[i] = LobbyFixture::Browser{};
    });
    closing_[i] = false;
  }

  void command(int i, wire::Command c) {
    // After the relay's Close the connection task ends instead of reading on.
    if (closing_[i]) return reconnect(i);
    std::string answer_a, answer_b;
    both([&](Relay& r) {
      (&r == &a_ ? answer_a : answer_b) = text_of(r.run(r.browsers[i], c));
    });
    ASSERT_EQ(answer_a, answer_b) << "browser " << i << " at step " << steps_;
  }

  std::mt19937_64 rng_;
  Relay a_, b_;
  std::array<bool, kBrowsers> closing_{};
  std::array<bool, kBrowsers> silent_{};
  std::array<Instant, kBrowsers> heartbeat_{};
  int steps_ = 0;
};

TEST(SweepEquivalence, SkippedWalksChangeNothingAnyBrowserHears) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TwinRelays relays(seed);
    for (int step = 0; step < 3000; ++step) {
      relays.random_step();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv::testing
