// Side and colour, readiness and match settings of a lobby.
#include "lobby/seats.hpp"

#include "lobby/identity.hpp"
#include "lobby/members.hpp"

namespace qv::lobby {

namespace {

constexpr std::string_view kBattleMap = "SCM90000EA";
constexpr std::size_t kMaxMapChars = 24;
constexpr std::size_t kMaxBattleCodeChars = 64;
constexpr std::size_t kMaxBattleCodeBytes = 256;
constexpr std::uint8_t kColorCount = 6;

bool map_name_valid(std::string_view map) {
  if (map.empty() || map.size() > kMaxMapChars) return false;
  for (char c : map) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool battle_code_valid(const wire::BattleCode& b) {
  return b.version == 1 && (b.game == "td" || b.game == "ra") && !is_blank(b.code) &&
         character_count(b.code) <= kMaxBattleCodeChars && b.code.size() <= kMaxBattleCodeBytes &&
         !has_control_character(b.code) && b.min_players >= 2 && b.min_players <= 6 && is_lower_hex(b.kit, 64);
}

}  // namespace

std::uint8_t side_limit(std::string_view game) { return game == "ra" ? 6 : 1; }

bool settings_valid(const wire::Settings& s) {
  if (!map_name_valid(s.map)) return false;
  // The battle map only exists to carry a battle code, and a battle code only
  // plays on the battle map.
  if (s.battle_code ? (s.map != kBattleMap || !battle_code_valid(*s.battle_code)) : s.map == kBattleMap)
    return false;
  return is_lower_hex(s.map_hash, 64) && s.game_speed <= 6 && s.credits >= 100 && s.credits <= 100000 &&
         s.units >= 1 && s.units <= 12 && s.ai_players <= 5;
}

Result handle_player(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Player& c) {
  auto m = check_member(state, seat, caller, false);
  if (m.error) return m.error;
  if (c.color >= kColorCount || c.side > side_limit(m.room->game)) return "Invalid side or color";
  for (const auto& [id, p] : m.room->players)
    if (id != m.id && p.color == c.color) return "Color already taken";
  m.player->side = c.side;
  m.player->color = c.color;
  // Everybody agreed to the line-up as it was; a change asks them again.
  for (auto& [id, p] : m.room->players) p.ready = false;
  return finish_member_command(state, m.code);
}

Result handle_ready(RelayState& state, Seat& seat, const ConnHandle& caller, const wire::cmd::Ready& c) {
  auto m = check_member(state, seat, caller, true);
  if (m.error) return m.error;
  // The hash proves the browser holds the very map bytes the host selected.
  if (c.map_hash != m.room->settings.map_hash) return "Selected map bytes differ";
  m.player->ready = c.ready;
  return finish_member_command(state, m.code);
}

Result handle_configure(RelayState& state, Seat& seat, const ConnHandle& caller, wire::cmd::Configure& c) {
  auto m = check_member(state, seat, caller, false);
  if (m.error) return m.error;
  if (m.room->host != m.id) return "Only the host can change match settings";
  if (!settings_valid(c.settings) || (c.settings.battle_code && c.settings.battle_code->game != m.room->game))
    return "Invalid settings";
  m.room->settings = std::move(c.settings);
  for (auto& [id, p] : m.room->players) p.ready = false;
  return finish_member_command(state, m.code);
}

}  // namespace qv::lobby
