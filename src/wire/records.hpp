#pragma once
// Records carried inside control messages: match settings with their optional
// battle code, and the quick-matchmaking descriptors.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::wire {

struct BattleCode {
  std::uint8_t version = 0;
  std::string game;
  std::string code;
  std::uint8_t min_players = 0;
  std::string kit;
  bool operator==(const BattleCode&) const = default;
};

struct Settings {
  std::optional<BattleCode> battle_code;  // absent or null on the wire: not set
  std::string map;
  std::string map_hash;
  std::uint8_t game_speed = 0;
  std::uint32_t credits = 0;
  std::uint8_t units = 0;
  std::uint8_t ai_players = 0;  // absent on the wire: 0
  bool bases = false;
  bool crates = false;
  bool tiberium = false;
  bool voice = true;  // absent on the wire: true
  bool operator==(const Settings&) const = default;
};

struct QuickMap {
  std::string id;
  std::string hash;
  bool operator==(const QuickMap&) const = default;
};

struct QuickGame {
  std::string game;
  std::string engine;
  std::string data;
  std::vector<QuickMap> maps;
  bool operator==(const QuickGame&) const = default;
};

}  // namespace qv::wire
