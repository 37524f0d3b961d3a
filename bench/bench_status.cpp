// The status summary is built under the state lock, for every `status` command and
// for every activity push, so its cost at the relay's limits (512 connections, 64
// rooms of 6) bounds how long every other connection may wait for the lock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "base/random.hpp"
#include "lobby/activity.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/sweep.hpp"
#include "lobby/state.hpp"
#include "wire/events.hpp"

namespace {

constexpr int kConnections = 512;
constexpr int kRooms = 64;
constexpr int kSeats = 6;

std::string hex32(const char* prefix, int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, static_cast<int>(32 - std::char_traits<char>::length(prefix)), n);
  return buf;
}

// 512 visitors with one tab each. The first 384 hold the seats of 64 full public
// rooms (half of them playing, half with a battle code) and report "multiplayer";
// of the other 128, half play a single-player mission and half sit in the launcher.
struct FullRelay {
  qv::ManualClock clock;
  qv::SeededRandom random{7};
  qv::lobby::RelayState state{clock, random};
  std::vector<qv::ConnHandle> connections;

  explicit FullRelay(bool open_rooms = false) {
    const char* games[] = {"td", "ra", "ts"};
    for (int i = 0; i < kConnections; ++i) {
      const qv::ConnHandle c = qv::make_connection();
      connections.push_back(c);
      const std::string visitor = qv::random_hex32(random);  // browsers pick random ids
      state.visitors.register_connection(visitor, c, clock.now());
      qv::lobby::ActivityRecord r;
      r.owner = c;
      r.updated_at = clock.now();
      if (i < kRooms * kSeats) {
        r.mode = "multiplayer";
        r.game = games[(i / kSeats) % 3];
      } else if (i % 2 == 0) {
        r.mode = "singleplayer";
        r.game = games[i % 3];
        r.mission = "scg" + std::to_string(i % 40) + "ea.ini";
      } else {
        r.mode = "launcher";
      }
      state.visitors.report_activity(visitor, c, r.mode, r.game, r.mission, r.updated_at);
    }
    for (int room_index = 0; room_index < kRooms; ++room_index) {
      qv::lobby::Room room;
      room.game = games[room_index % 3];
      room.engine = std::string(64, 'e');
      room.data = std::string(64, 'd');
      room.settings.map = "Battle map " + std::to_string(room_index);
      if (room_index % 2 == 0)
        room.settings.battle_code = qv::wire::BattleCode{1, room.game, "CODE-" + std::to_string(room_index), 2, "kit"};
      room.is_public = true;
      room.phase = room_index % 2 ? qv::lobby::Phase::playing : qv::lobby::Phase::lobby;
      const int seats = open_rooms && room.phase == qv::lobby::Phase::lobby ? kSeats - 1 : kSeats;
      for (int s = 1; s <= seats; ++s) {
        qv::lobby::PlayerRecord p;
        p.name = "Commander " + std::to_string(s);
        p.owner = connections[room_index * kSeats + s - 1];
        p.color = static_cast<std::uint8_t>(s - 1);
        room.players.emplace(static_cast<std::uint16_t>(s), std::move(p));
      }
      room.next_player_id = kSeats + 1;
      state.rooms.insert(qv::random_hex32(random), std::move(room));
    }
  }
};

void BM_BuildStatus(benchmark::State& bench) {
  FullRelay relay(bench.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string text = qv::lobby::build_status(relay.state);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["bytes"] = static_cast<double>(bytes);
}
// 0: every room full (none waiting); 1: the 32 lobby rooms each have a free seat.
BENCHMARK(BM_BuildStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The push: one summary, one shared text queued to all 512 connections. Each
// iteration also empties the queues, as the connection tasks would.
void BM_NotifyActivity(benchmark::State& bench) {
  FullRelay relay;
  std::vector<qv::Message> sink;
  sink.reserve(4);
  for (auto _ : bench) {
    qv::lobby::notify_activity(relay.state);
    for (const auto& c : relay.connections) {
      c->take_all(sink);
      sink.clear();
    }
  }
}
BENCHMARK(BM_NotifyActivity)->Unit(benchmark::kMicrosecond);

// The clean-up that runs with every sweep, here with nothing to drop.
void BM_CleanActivity(benchmark::State& bench) {
  FullRelay relay;
  for (auto _ : bench) qv::lobby::clean_activity(relay.state);
}
BENCHMARK(BM_CleanActivity)->Unit(benchmark::kMicrosecond);

// The sweep that runs before every command (a reliable match's acknowledgements
// are commands too, thousands a second), on a full relay where nothing is due.
void BM_SweepBeforeCommand(benchmark::State& bench) {
  FullRelay relay;
  for (auto _ : bench) {
    relay.clock.advance(std::chrono::nanoseconds(100));
    qv::lobby::run_sweep(relay.state);
  }
}
BENCHMARK(BM_SweepBeforeCommand)->Unit(benchmark::kMicrosecond);

// One current-game id, of which a full relay's summary computes up to 576.
void BM_CurrentGameId(benchmark::State& bench) {
  const std::string code = hex32("c0de", 1);
  for (auto _ : bench) benchmark::DoNotOptimize(qv::wire::current_game_id("room", code));
}
BENCHMARK(BM_CurrentGameId);

}  // namespace

BENCHMARK_MAIN();
