// Cost of one Binary message on the packet path, under the state lock and without
// sockets: a six-player running match, 100-byte payloads, every player sending to
// everybody in turn. Receivers' queues are emptied every few packets, as their
// connection tasks would, and that cost is included.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "base/random.hpp"
#include "lobby/packet_relay.hpp"
#include "lobby/state.hpp"

namespace {

using namespace qv;

constexpr int kPlayers = 6;
constexpr std::size_t kPayload = 100;

struct Match {
  ManualClock clock;
  SeededRandom random{7};
  lobby::RelayState state{clock, random};
  std::array<ConnHandle, kPlayers + 1> conn{};
  std::array<lobby::Seat, kPlayers + 1> seat{};
  std::vector<Message> sink;

  explicit Match(bool reliable) {
    lobby::Room room;
    room.phase = lobby::Phase::playing;
    room.match_id = std::string(32, 'f');
    const std::string code(32, 'c');
    for (int id = 1; id <= kPlayers; ++id) {
      lobby::PlayerRecord p;
      p.name = std::string("P") + std::to_string(id);  // "P" + … trips a false -Wrestrict in g++ 12
      p.owner = conn[id] = make_connection();
      p.reliable = reliable;
      room.players.emplace(std::uint16_t(id), std::move(p));
      seat[id] = lobby::SeatBinding{code, std::uint16_t(id)};
    }
    state.rooms.insert(code, std::move(room));
    sink.reserve(4 * OutboundQueue::kCapacity);
  }

  reliable::TransportState& stream(int id) {
    return state.rooms.begin()->second.players.at(std::uint16_t(id)).transport;
  }

  void drain() {
    for (int id = 1; id <= kPlayers; ++id) {
      conn[id]->take_all(sink);
      sink.clear();
    }
  }
};

std::vector<std::uint8_t> envelope(std::uint8_t kind, std::size_t header) {
  std::vector<std::uint8_t> b(header + kPayload, 0x5A);
  b[0] = kind;
  b[1] = b[2] = 0xFF;  // to everybody else
  return b;
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
}

void BM_PlainBroadcast(benchmark::State& st) {
  Match m(false);
  auto packet = envelope(1, 3);
  int sender = 1;
  std::size_t n = 0;
  for (auto _ : st) {
    auto r = lobby::handle_binary(m.state, m.seat[sender], m.conn[sender], packet);
    benchmark::DoNotOptimize(r);
    sender = sender % kPlayers + 1;
    if (++n % 16 == 0) m.drain();
  }
  st.SetItemsProcessed(std::int64_t(n));
  st.counters["deliveries"] = benchmark::Counter(double(n) * (kPlayers - 1), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainBroadcast);

void BM_ReliableBroadcast(benchmark::State& st) {
  Match m(true);
  auto frame = envelope(2, 11);
  std::array<std::uint32_t, kPlayers + 1> next{};
  next.fill(1);
  int sender = 1;
  std::size_t n = 0;
  for (auto _ : st) {
    // Each browser acknowledges everything handed to it so far, as a browser that
    // reads promptly does in every frame it sends.
    put32(frame.data() + 3, next[sender]++);
    put32(frame.data() + 7, m.stream(sender).transmitted);
    auto r = lobby::handle_binary(m.state, m.seat[sender], m.conn[sender], frame);
    benchmark::DoNotOptimize(r);
    sender = sender % kPlayers + 1;
    if (++n % 16 == 0) m.drain();
  }
  st.SetItemsProcessed(std::int64_t(n));
  st.counters["deliveries"] = benchmark::Counter(double(n) * (kPlayers - 1), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReliableBroadcast);

}  // namespace

BENCHMARK_MAIN();
