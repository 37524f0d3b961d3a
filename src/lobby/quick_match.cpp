// Quick matchmaking: browsers wait in one queue, the oldest compatible pair is
// seated in a two-player room with automatic settings, and a pair that falls apart
// before the start goes back to waiting with its original place in line.
#include "lobby/quick_match.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/identity.hpp"
#include "lobby/membership.hpp"
#include "lobby/seat_lookup.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {

constexpr std::string_view kFinding = "Finding an opponent…";
constexpr std::string_view kOpponentUnavailable = "Opponent unavailable. Finding another opponent…";
constexpr std::string_view kCreateFailed = "Unable to create a quick match. Please try again.";

void send_wait(const ConnHandle& to, std::string_view text) {
  queue_message(to, Message::text(make_payload(wire::event_quick_wait(text))));
}
void send_error(const ConnHandle& to, std::string_view text) {
  queue_message(to, Message::text(make_payload(wire::event_quick_error(text))));
}

bool map_id_valid(std::string_view id) {
  return id.size() <= kQuickMapIdBytes && std::all_of(id.begin(), id.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
         });
}

bool option_valid(const wire::QuickGame& g, std::string_view name) {
  // Quick matchmaking pairs only the two games with one-against-one maps.
  if (g.game != "td" && g.game != "ra") return false;
  if (!lobby::identity_valid(1, g.game, g.engine, g.data, name)) return false;
  if (g.maps.empty() || g.maps.size() > kQuickMapLimit) return false;
  return std::all_of(g.maps.begin(), g.maps.end(),
                     [](const wire::QuickMap& m) { return lobby::is_lower_hex(m.hash, 64) && map_id_valid(m.id); });
}

bool same_build(const wire::QuickGame& x, const wire::QuickGame& y) {
  return x.game == y.game && x.engine == y.engine && x.data == y.data;
}

// The first `n` characters of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count++ == n) break;
  }
  return text.substr(0, i);
}

// A connection that sits in a room cannot take a quick seat: its create or join
// would be refused, and the refused pair would be formed again on every tick,
// holding up everybody queued behind it.
std::vector<const OutboundQueue*> seated_connections(const RelayState& state) {
  std::vector<const OutboundQueue*> seated;
  for (const auto& [code, room] : state.rooms)
    for (const auto& [id, player] : room.players) seated.push_back(player.owner.get());
  std::sort(seated.begin(), seated.end());
  return seated;
}

struct Pairing {
  std::size_t a = 0, b = 0;
  std::vector<MatchOption> options;
};

std::optional<Pairing> find_pairing(const RelayState& state) {
  const auto& queue = state.quick_queue;
  const auto seated = seated_connections(state);
  auto free_to_pair = [&](const QuickEntry& e) {
    return !std::binary_search(seated.begin(), seated.end(), e.owner.get());
  };
  for (std::size_t a = 0; a < queue.size(); ++a) {
    if (!free_to_pair(queue[a])) continue;
    for (std::size_t b = a + 1; b < queue.size(); ++b) {
      if (queue[a].visitor == queue[b].visitor || !free_to_pair(queue[b])) continue;
      auto options = match_options(queue[a].games, queue[b].games);
      if (!options.empty()) return Pairing{a, b, std::move(options)};
    }
  }
  return std::nullopt;
}

}  // namespace

bool quick_request_valid(const wire::cmd::QuickQueue& c) {
  if (!lobby::is_any_case_hex(c.visitor, 32)) return false;
  if (c.games.size() != 2 || c.games[0].game == c.games[1].game) return false;
  return std::all_of(c.games.begin(), c.games.end(), [&](const wire::QuickGame& g) { return option_valid(g, c.name); });
}

std::vector<MatchOption> match_options(const std::vector<wire::QuickGame>& a, const std::vector<wire::QuickGame>& b) {
  std::vector<MatchOption> options;
  for (const auto& option_a : a) {
    auto option_b = std::find_if(b.begin(), b.end(), [&](const wire::QuickGame& g) { return same_build(option_a, g); });
    if (option_b == b.end()) continue;
    auto shared = [&](const wire::QuickMap& map) {
      return std::find(option_b->maps.begin(), option_b->maps.end(), map) != option_b->maps.end();
    };
    // The scan tries every pair of a full queue, so pairs without a common map
    // (the usual case) allocate nothing.
    if (std::none_of(option_a.maps.begin(), option_a.maps.end(), shared)) continue;
    MatchOption match{option_a.game, option_a.engine, option_a.data, {}};
    for (const auto& map : option_a.maps)
      if (shared(map)) match.maps.push_back(map);
    options.push_back(std::move(match));
  }
  return options;
}

std::string joining_name(std::string_view host_name, std::string_view joiner_name) {
  if (!lobby::names_clash(host_name, joiner_name)) return std::string(joiner_name);
  std::string name(first_characters(joiner_name, 9));
  // An 11-character host name that itself ends in "-2" would clash again with the
  // suffixed name, and the pair would be formed and refused on every tick.
  const std::string second = name + "-2";
  return lobby::names_clash(host_name, second) ? name + "-3" : second;
}

wire::Settings automatic_settings(std::string_view game, const wire::QuickMap& map) {
  wire::Settings s;
  s.map = map.id;
  s.map_hash = map.hash;
  s.game_speed = game == "ra" ? 2 : 3;
  s.credits = 5000;
  s.units = 5;
  s.ai_players = 0;
  s.bases = true;
  s.crates = false;
  s.tiberium = true;
  s.voice = true;
  return s;
}

Result handle_quick_queue(RelayState& state, lobby::Seat& seat, const ConnHandle& caller, wire::cmd::QuickQueue& c) {
  if (state.community_relay) return "Quick matchmaking is unavailable on community relays";
  if (seat) return "Leave your current room first";
  if (!quick_request_valid(c)) return "Invalid quick matchmaking identity or maps";

  auto& queue = state.quick_queue;
  const bool other_tab =
      std::any_of(queue.begin(), queue.end(),
                  [&](const QuickEntry& e) { return e.visitor == c.visitor && e.owner != caller; }) ||
      std::any_of(state.rooms.begin(), state.rooms.end(), [&](const auto& room) {
        const auto& entries = room.second.quick_entries;
        return entries && std::any_of(entries->begin(), entries->end(),
                                      [&](const QuickEntry& e) { return e.visitor == c.visitor; });
      });
  if (other_tab) return "Quick Multiplayer is already open in another tab";

  // Queueing again replaces the earlier request and restarts its wait.
  std::erase_if(queue, [&](const QuickEntry& e) { return e.owner == caller; });
  if (queue.size() >= lobby::kQuickQueueLimit) return "Quick Multiplayer queue is full";
  queue.push_back(QuickEntry{random_hex32(*state.random), std::move(c.visitor), std::move(c.name),
                             std::move(c.games), state.now(), caller});
  send_wait(caller, kFinding);

  run_matchmaker(state);
  // A browser paired just now is bound to its new seat before its next message.
  seat = lobby::find_seat(state, caller);
  return lobby::kOk;
}

void run_matchmaker(RelayState& state) {
  auto& queue = state.quick_queue;
  std::erase_if(queue, [](const QuickEntry& e) { return !connection_open(e.owner); });
  // Oldest first. Appends keep that order except after a re-queue, which puts back
  // an entry with its first queue time.
  const auto older = [](const QuickEntry& x, const QuickEntry& y) { return x.queued_at < y.queued_at; };
  if (!std::is_sorted(queue.begin(), queue.end(), older)) std::stable_sort(queue.begin(), queue.end(), older);
  if (state.rooms.size() >= lobby::kMaxRooms) return;

  auto pairing = find_pairing(state);
  if (!pairing) return;
  QuickEntry b = std::move(queue[pairing->b]);
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pairing->b));
  QuickEntry a = std::move(queue[pairing->a]);
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pairing->a));

  const Uuid draw = uuid_v4(*state.random);
  const MatchOption& option = pairing->options[draw[0] % pairing->options.size()];
  const std::size_t map_draw = static_cast<std::size_t>(draw[1]) | (static_cast<std::size_t>(draw[2]) << 8);
  const wire::QuickMap& map = option.maps[map_draw % option.maps.size()];

  // The room is created exactly as the first browser's own `create` would be; the
  // handlers below run on behalf of connections that are not the caller, with the
  // state lock already held.
  const bool host_was_seated = lobby::find_seat(state, a.owner).has_value();
  lobby::Seat host_seat;
  Result created = lobby::dispatch_command(
      state, host_seat, a.owner,
      wire::cmd::Create{std::nullopt, 1, option.game, option.engine, option.data, a.name,
                        automatic_settings(option.game, map), std::nullopt, std::nullopt});
  lobby::Room* room = host_seat ? lobby::find_room(state, host_seat->room) : nullptr;
  if (created || !room) {
    // A room made before the failure (its `joined` could not be queued) would keep
    // the browser seated somewhere it never heard of.
    if (room && !host_was_seated) lobby::remove_player(state, host_seat->room, host_seat->player);
    send_error(a.owner, kCreateFailed);
    queue.push_back(std::move(b));
    return;
  }

  const std::string code = host_seat->room;
  room->capacity = 2;
  room->quick_entries = std::vector<QuickEntry>{a, b};

  lobby::Seat guest_seat;
  Result joined = lobby::dispatch_command(
      state, guest_seat, b.owner,
      wire::cmd::Join{1, code, option.game, option.engine, option.data, joining_name(a.name, b.name), std::nullopt,
                      std::nullopt});
  if (joined) {
    // Dissolving the room sends the partner back to the queue when it is still there.
    lobby::remove_player(state, code, 1);
    send_wait(a.owner, kOpponentUnavailable);
    queue.push_back(std::move(a));
  }
}

}  // namespace qv::lobby
