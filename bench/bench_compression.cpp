// What permessage-deflate costs the event-loop thread. Every browser agrees to it,
// so each reply of 256 bytes or more (a `status` answer is 338 bytes) is deflated
// for its receiver. The `status` command is measured from its text to its frame,
// plain and compressed, and the difference is what compression adds to a reply;
// the whole command as the relay serves it, with its socket read and write, costs
// some 7 us of CPU, and compressing the answer should not double that. Also the
// compressor alone, kept against a fresh one per message as it once was, and the
// inflater of a browser's command.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "base/random.hpp"
#include "lobby/activity.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/state.hpp"
#include "websocket/deflate.hpp"
#include "websocket/frame_writer.hpp"
#include "wire/command.hpp"

namespace {

namespace ws = qv::websocket;

// `busy` false: the caller alone, in the launcher; its status answer is the 338
// bytes a browser gets from a quiet relay. True: an evening with a dozen visitors,
// four of them seated in two rooms, the rest playing missions or in the launcher.
struct QuietRelay {
  qv::ManualClock clock;
  qv::SeededRandom random{7};
  qv::lobby::RelayState state{clock, random};
  qv::ConnHandle caller = qv::make_connection();

  explicit QuietRelay(bool busy) {
    const char* games[] = {"td", "ra", "ts"};
    const int visitors = busy ? 12 : 1;
    std::vector<qv::ConnHandle> connections{caller};
    for (int i = 1; i < visitors; ++i) connections.push_back(qv::make_connection());
    for (int i = 0; i < visitors; ++i) {
      const std::string visitor = qv::random_hex32(random);
      state.visitors.register_connection(visitor, connections[i], clock.now());
      std::string mode = "launcher";
      std::optional<std::string> mission;
      if (busy && i < 4) {
        mode = "multiplayer";
      } else if (busy && i % 2 == 0) {
        mode = "singleplayer";
        mission = "scg0" + std::to_string(i % 9) + "ea.ini";
      }
      state.visitors.report_activity(visitor, connections[i], mode, std::string(games[i % 3]), mission, clock.now());
    }
    for (int room_index = 0; busy && room_index < 2; ++room_index) {
      qv::lobby::Room room;
      room.game = games[room_index];
      room.engine = std::string(64, 'e');
      room.data = std::string(64, 'd');
      room.settings.map = "Battle map " + std::to_string(room_index);
      room.is_public = true;
      room.phase = room_index ? qv::lobby::Phase::playing : qv::lobby::Phase::lobby;
      for (int s = 1; s <= 2; ++s) {
        qv::lobby::PlayerRecord p;
        p.name = "Commander " + std::to_string(s);
        p.owner = connections[room_index * 2 + s - 1];
        room.players.emplace(static_cast<std::uint16_t>(s), std::move(p));
      }
      room.next_player_id = 3;
      state.rooms.insert(qv::random_hex32(random), std::move(room));
    }
  }
};

// The writer's step for a text, as the connection lays out a queued message: the
// compressed form is made once per shared payload and kept on it.
void append_text(std::string& into, const qv::Message& message, bool deflate_agreed) {
  const std::string& text = *message.data;
  if (deflate_agreed && text.size() >= ws::kCompressMin) {
    const std::string& deflated = message.data->derived(ws::deflate_message);
    if (deflated.size() < text.size()) {
      ws::append_frame(into, ws::Opcode::text, deflated, true);
      return;
    }
  }
  ws::append_frame(into, ws::Opcode::text, text);
}

const std::string kStatusCommand = R"({"type":"status"})";

// One `status` command, from its text to the frame in the write buffer: read,
// dispatched, the answer taken off the queue and laid out. First argument 0: the
// browser did not agree to compression, 1: it did; second: the busy relay.
void BM_StatusReply(benchmark::State& bench) {
  const bool deflate_agreed = bench.range(0) != 0;
  QuietRelay relay(bench.range(1) != 0);
  std::vector<qv::Message> sink;
  std::string out;
  std::size_t text_bytes = 0;
  for (auto _ : bench) {
    qv::lobby::Seat seat;
    auto command = qv::wire::read_command(kStatusCommand);
    auto result = qv::lobby::dispatch_command(relay.state, seat, relay.caller, std::move(*command));
    benchmark::DoNotOptimize(result);
    relay.caller->take_all(sink);
    for (const auto& m : sink) {
      text_bytes = m.data->size();
      append_text(out, m, deflate_agreed);
    }
    benchmark::DoNotOptimize(out);
    sink.clear();
    out.clear();
  }
  bench.counters["text_bytes"] = static_cast<double>(text_bytes);
}
BENCHMARK(BM_StatusReply)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

std::string status_text(bool busy) {
  QuietRelay relay(busy);
  return qv::lobby::build_status(relay.state);
}

// The compressor as it was: a fresh zlib stream, 32 KiB window, memory level 8.
std::string deflate_fresh(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out - 4);
  deflateEnd(&z);
  return out;
}

// First argument 0: the relay's compressor (kept, sized to the message); 1: a
// fresh one. Second: the busy relay's answer.
void BM_DeflateStatus(benchmark::State& bench) {
  const std::string text = status_text(bench.range(1) != 0);
  const bool fresh = bench.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string z = fresh ? deflate_fresh(text) : ws::deflate_message(text);
    bytes = z.size();
    benchmark::DoNotOptimize(z);
  }
  bench.counters["in"] = static_cast<double>(text.size());
  bench.counters["out"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DeflateStatus)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

// A larger event (a room list of a busy lobby is a few KiB) through the kept compressor.
void BM_DeflateLarger(benchmark::State& bench) {
  std::string text;
  for (int i = 0; text.size() < static_cast<std::size_t>(bench.range(0)); ++i)
    text += R"({"code":")" + std::to_string(1000000 + i * 7919) + R"(","game":"td","map":"Battle map )" +
            std::to_string(i % 40) + R"(","players":)" + std::to_string(i % 6) + "},";
  for (auto _ : bench) benchmark::DoNotOptimize(ws::deflate_message(text));
  bench.counters["in"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DeflateLarger)->Arg(2048)->Arg(12000)->Unit(benchmark::kMicrosecond);

// A browser's command as it arrives compressed, inflated with the client window the
// relay asks for (10 bits) and with the full one (15, when the offer left no choice).
void BM_InflateCommand(benchmark::State& bench) {
  const int bits = static_cast<int>(bench.range(0));
  const std::string command =
      R"({"type":"chat","text":"gg, rematch on the desert map? we take the north this time, you take the south"})";
  // Compressed as a browser does, with its own window of `bits`.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -bits, 8, Z_DEFAULT_STRATEGY);
  std::string compressed(deflateBound(&z, command.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(command.data()));
  z.avail_in = static_cast<uInt>(command.size());
  z.next_out = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_out = static_cast<uInt>(compressed.size());
  deflate(&z, Z_SYNC_FLUSH);
  compressed.resize(compressed.size() - z.avail_out - 4);
  deflateEnd(&z);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                            compressed.size());
  std::string out;
  for (auto _ : bench) {
    if (ws::inflate_message(bytes, bits, 16384, out) != ws::InflateResult::ok) bench.SkipWithError("inflate");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InflateCommand)->Arg(10)->Arg(15)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The reply's CPU time plain and compressed side by side, with their ratio (the
  // mean when repetitions are asked for).
  struct Keep : benchmark::ConsoleReporter {
    double cpu[2][2] = {};  // [busy][compressed]
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto& run : runs) {
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
        const std::string name = run.run_name.str();
        for (int busy = 0; busy < 2; ++busy)
          for (int compressed = 0; compressed < 2; ++compressed)
            if (name == "BM_StatusReply/" + std::to_string(compressed) + "/" + std::to_string(busy))
              cpu[busy][compressed] = run.GetAdjustedCPUTime();
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int busy = 0; busy < 2; ++busy)
    if (reporter.cpu[busy][0] > 0 && reporter.cpu[busy][1] > 0)
      std::printf("status reply (%s relay), CPU without the socket: %.2f us plain, %.2f us compressed; "
                  "compression adds %.2f us\n",
                  busy ? "busy" : "quiet", reporter.cpu[busy][0], reporter.cpu[busy][1],
                  reporter.cpu[busy][1] - reporter.cpu[busy][0]);
  benchmark::Shutdown();
  return 0;
}
