// Cost of the wire format on its hot paths: reading the commands browsers send most
// (create, chat) and writing the room broadcast of a full six-player room.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "wire/command.hpp"
#include "wire/events.hpp"

namespace {

using namespace qv::wire;

// A create command with every settings field and a nested battleCode object, so one read walks the
// whole command, including a null room.
const std::string kCreate =
    R"({"type":"create","protocol":1,"game":"td","engine":"vanilla-1.4.2","data":"base-data-3f2a",)"
    R"("name":"Commander Ann","side":0,"color":3,"room":null,"settings":{"map":"scm01ea","mapHash":)"
    R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","gameSpeed":3,"credits":5000,)"
    R"("units":0,"aiPlayers":0,"bases":true,"crates":true,"tiberium":true,"voice":true,)"
    R"("battleCode":{"version":1,"game":"td","code":"QV-7K2M-9XPA","minPlayers":2,"kit":"standard"}}})";

const std::string kChat = R"json({"type":"chat","text":"gg, rematch on the desert map? \u00e9 :)"})json";

void BM_ReadCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto command = read_command(kCreate);
    benchmark::DoNotOptimize(command);
  }
  // Throughput is reported as bytes read per second, taken as iterations times the command's
  // length; 10000 iterations of a 600-byte command count as 6 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCreate.size()));
}
BENCHMARK(BM_ReadCreate);

void BM_ReadChat(benchmark::State& state) {
  for (auto _ : state) {
    auto command = read_command(kChat);
    benchmark::DoNotOptimize(command);
  }
  // Same byte accounting as the create read, over the chat command's length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChat.size()));
}
BENCHMARK(BM_ReadChat);

void BM_WriteRoomSixPlayers(benchmark::State& state) {
  Settings settings;
  settings.battle_code = BattleCode{1, "td", "QV-7K2M-9XPA", 2, "standard"};
  settings.map = "scm01ea";
  settings.map_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  settings.game_speed = 3;
  settings.credits = 5000;
  settings.bases = settings.crates = settings.tiberium = true;
  // The six entries are written positionally. One name holds quotes and one holds non-ASCII bytes,
  // so the writer's escaping runs. One entry carries a value where the others have nullopt, so
  // both forms of that field are written.
  const std::array<PlayerEntry, 6> players = {{
      {0, true, 1200, 1, "Commander Ann", true, std::nullopt, 0},
      {1, true, 1187, 2, "Bo \"the brick\"", true, std::nullopt, 1},
      {2, false, 990, 3, "Chlo\xC3\xA9", false, 14250, 0},
      {3, true, 1201, 4, "Dee", true, std::nullopt, 1},
      {4, true, 1199, 5, "Eli", true, std::nullopt, 0},
      {5, true, 1200, 6, "Fay", true, std::nullopt, 1},
  }};
  const std::uint16_t departed[] = {7};
  RoomEvent room;
  room.capacity = 6;
  room.data = "base-data-3f2a";
  room.departed = departed;
  room.engine = "vanilla-1.4.2";
  room.game = "td";
  room.host = 1;
  room.match = "5b0f00a089f86d081884c7d659a2feaa";
  room.phase = "playing";
  room.players = players;
  room.is_public = true;
  room.room = "0c55ad015a3bf4f1b2b0b822cd15d6c1";
  // The event holds the address of `settings`, which stays alive on this stack frame for the whole
  // loop.
  room.settings = &settings;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = event_room(room);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Every iteration writes the same event, so the last size stands for all, and iterations times
  // that size is the total written.
  state.counters["event_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRoomSixPlayers);

}  // namespace

BENCHMARK_MAIN();
