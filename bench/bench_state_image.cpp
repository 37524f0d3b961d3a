// What handing the relay to a new process costs: writing the state as bytes in the
// old process and reading it back in the new one, both under the state lock while
// every connection waits. A full relay: 64 rooms in a match, 6 players each whose
// replay buffers hold `frames` reliable frames of 200 bytes (64 is what a
// connected player has outstanding at most, 512 a full buffer of a lost one), 512
// visitors with an activity report each and a full quick-match queue. The image's
// size is reported as a counter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/image_codec.hpp"
#include "base/random.hpp"
#include "lobby/state.hpp"
#include "lobby/state_image.hpp"
#include "reliable/stream.hpp"

namespace {

std::string hex32(unsigned n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

struct FullRelay {
  qv::ManualClock clock;
  qv::SeededRandom random{7};
  qv::lobby::RelayState state{clock, random};

  explicit FullRelay(std::uint32_t frames) {
    std::vector<qv::ConnHandle> connections;
    for (unsigned i = 0; i < 512; ++i) connections.push_back(qv::make_connection({"192.0.2." + std::to_string(i % 250), true}));
    const std::vector<std::uint8_t> payload(200, 0x5a);
    for (unsigned r = 0; r < qv::lobby::kMaxRooms; ++r) {
      qv::lobby::Room room;
      room.game = "td";
      room.engine = std::string(64, 'e');
      room.data = std::string(64, 'd');
      room.settings.map = "SCG01EA";
      room.settings.map_hash = std::string(64, 'a');
      room.phase = qv::lobby::Phase::playing;
      room.match_id = hex32(100000 + r);
      room.created_at = room.started_at.emplace(clock.now());
      for (std::uint16_t id = 1; id <= qv::lobby::kMaxPlayers; ++id) {
        qv::lobby::PlayerRecord p;
        p.owner = connections[(r * qv::lobby::kMaxPlayers + id) % connections.size()];
        p.name = "Player" + std::to_string(id);
        p.resume_token = hex32(r * 10 + id);
        p.reliable = true;
        p.color = std::uint8_t(id - 1);
        for (std::uint32_t n = 0; n < frames; ++n) qv::reliable::append(p.transport, 1, payload);
        p.transport.transmitted = p.transport.most_transmitted = p.transport.last_assigned;
        room.players.emplace(id, std::move(p));
      }
      room.next_player_id = std::uint16_t(qv::lobby::kMaxPlayers + 1);
      state.rooms.insert(hex32(r), std::move(room));
    }
    for (unsigned i = 0; i < qv::lobby::kQuickQueueLimit; ++i) {
      qv::lobby::QuickEntry e{hex32(200000 + i), hex32(300000 + i), "Quick", {}, clock.now(), connections[i]};
      for (const char* game : {"td", "ra"})
        e.games.push_back({game, std::string(64, 'e'), std::string(64, 'd'), {{"SCG01EA", std::string(64, 'a')}}});
      state.quick_queue.push_back(std::move(e));
    }
    for (unsigned i = 0; i < connections.size(); ++i) {
      state.visitors.register_connection(hex32(400000 + i), connections[i], clock.now());
      state.visitors.report_activity(hex32(400000 + i), connections[i], "singleplayer", "td", "scg01ea", clock.now());
    }
  }
};

void BM_WriteState(benchmark::State& s) {
  FullRelay relay(std::uint32_t(s.range(0)));
  std::size_t bytes = 0;
  for (auto _ : s) {
    qv::base::ImageWriter out;
    qv::lobby::write_relay_state(out, relay.state);
    bytes = out.data().size();
    benchmark::DoNotOptimize(out.data().data());
  }
  s.counters["image_bytes"] = double(bytes);
}
BENCHMARK(BM_WriteState)->Arg(0)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_ReadState(benchmark::State& s) {
  FullRelay relay(std::uint32_t(s.range(0)));
  qv::base::ImageWriter out;
  qv::lobby::write_relay_state(out, relay.state);
  const std::string image = out.take();
  for (auto _ : s) {
    qv::ManualClock clock;
    qv::SeededRandom random{7};
    qv::lobby::RelayState state{clock, random};
    qv::base::ImageReader in(image);
    qv::lobby::read_relay_state(in, state, qv::base::kImageFormat);
    benchmark::DoNotOptimize(state.rooms.size());
  }
  s.counters["image_bytes"] = double(image.size());
}
BENCHMARK(BM_ReadState)->Arg(0)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
