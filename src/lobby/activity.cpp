// Activity reports, the status summary and the push of that summary to every
// registered connection.
#include "lobby/activity.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/relay_counters.hpp"
#include "wire/events.hpp"

namespace qv::lobby {

namespace {

constexpr std::size_t kMissionMaxBytes = 64;
constexpr std::string_view kInvalidActivity = "Invalid current activity";

bool known_mode(std::string_view mode) {
  return mode == "launcher" || mode == "editor" || mode == "multiplayer" || mode == "singleplayer";
}

bool known_game(std::string_view game) { return game == "td" || game == "ra" || game == "ts"; }

bool mission_valid(std::string_view mission) {
  if (mission.empty() || mission.size() > kMissionMaxBytes) return false;
  return std::all_of(mission.begin(), mission.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

bool player_connected(const PlayerRecord& player) {
  return !player.disconnected_at && connection_open(player.owner);
}

// Public, still in the lobby, with a free seat and a host who can let a newcomer
// in: only such a room is worth advertising to browsers looking for a game.
bool open_public(const Room& room) {
  if (!room.is_public || room.phase != Phase::lobby || room.players.size() >= room.capacity) return false;
  const auto host = room.players.find(room.host);
  return host != room.players.end() && player_connected(host->second);
}

wire::GameCounts* game_counts(wire::StatusSummary& s, std::string_view game) {
  if (game == "td") return &s.td;
  if (game == "ra") return &s.ra;
  if (game == "ts") return &s.ts;
  return nullptr;
}

std::uint64_t* waiting_count(wire::StatusSummary& s, std::string_view game) {
  if (game == "td") return &s.waiting_td;
  if (game == "ra") return &s.waiting_ra;
  if (game == "ts") return &s.waiting_ts;
  return nullptr;
}

void add_rooms(const RelayState& state, wire::StatusSummary& s) {
  for (const auto& [code, room] : state.rooms) {
    std::uint64_t connected = 0;
    for (const auto& [id, player] : room.players) connected += player_connected(player) ? 1 : 0;

    wire::GameCounts* counts = game_counts(s, room.game);
    if (room.phase == Phase::lobby) {
      s.multiplayer_waiting += connected;
      if (counts) counts->lobby += connected;
    } else {
      s.multiplayer_playing += connected;
      if (counts) counts->playing += connected;
    }

    const bool open = open_public(room);
    if (connected >= 1) {
      wire::CurrentGame entry;
      entry.is_room = true;
      // A private room's battle code is its own business until it is published.
      if (room.is_public && room.settings.battle_code) entry.battle_code = &*room.settings.battle_code;
      entry.capacity = room.capacity;
      entry.game = room.game;
      entry.id = wire::current_game_id("room", code);
      entry.map = room.settings.map;
      entry.phase = phase_name(room.phase);
      entry.players = connected;
      s.current_games.push_back(std::move(entry));
    }
    if (open) {
      if (std::uint64_t* waiting = waiting_count(s, room.game)) ++*waiting;
      wire::WaitingRoom entry;
      if (room.settings.battle_code) entry.battle_code = &*room.settings.battle_code;
      entry.engine = room.engine;
      entry.game = room.game;
      entry.host = room.players.at(room.host).name;  // open_public checked the host
      entry.map = room.settings.map;
      entry.room = code;
      s.rooms.push_back(entry);
    }
  }
}

enum class Mode { launcher, editor, multiplayer, singleplayer };

// The summary classifies every record; one comparison of a known length each.
Mode mode_of(std::string_view mode) {
  switch (mode.size()) {
    case 11: return mode == "multiplayer" ? Mode::multiplayer : Mode::editor;
    case 12: return mode == "singleplayer" ? Mode::singleplayer : Mode::editor;
    case 8: return mode == "launcher" ? Mode::launcher : Mode::editor;
    default: return Mode::editor;  // anything else is some activity other than choosing
  }
}

// Online, choosing and single-player counts in one walk of the presence table.
// Both tables are ordered by visitor id, so the activity table is walked alongside
// instead of searched once per visitor.
void add_visitors(const RelayState& state, wire::StatusSummary& s, Instant now) {
  const auto& presence = state.visitors.presence();
  const auto& reports = state.visitors.activity();
  s.online = presence.size();
  auto activity = reports.begin();
  for (const auto& [visitor, handles] : presence) {
    bool choosing = true;
    bool in_multiplayer = false;
    const ActivityRecord* single = nullptr;
    while (activity != reports.end() && activity->first < visitor) ++activity;
    if (activity != reports.end() && activity->first == visitor) {
      for (const ActivityRecord& record : activity->second) {
        if (!activity_live(record, handles, now)) continue;
        const Mode mode = mode_of(record.mode);
        if (mode != Mode::launcher) choosing = false;
        if (mode == Mode::multiplayer) in_multiplayer = true;
        // The latest report wins; of two at the same instant, the later in the list.
        if (mode == Mode::singleplayer && (!single || record.updated_at >= single->updated_at)) single = &record;
      }
    }
    if (choosing) ++s.choosing_game;
    // A visitor in a multiplayer room is counted through the rooms only.
    if (in_multiplayer || !single) continue;
    const std::string_view game = single->game ? std::string_view(*single->game) : std::string_view();
    if (wire::GameCounts* counts = game_counts(s, game)) ++counts->single_player;
    wire::CurrentGame entry;
    entry.game = game;
    entry.id = wire::current_game_id("single", visitor);
    entry.map = single->mission;
    entry.phase = "singleplayer";
    entry.players = 1;
    s.current_games.push_back(std::move(entry));
  }
}

}  // namespace

Result handle_activity(RelayState& state, const ConnHandle& caller, const wire::cmd::Activity& c) {
  if (!known_mode(c.mode)) return kInvalidActivity;
  if (c.game && !known_game(*c.game)) return kInvalidActivity;
  if (!c.game && c.mode != "launcher") return kInvalidActivity;  // every other mode names its game
  if (c.mission && !mission_valid(*c.mission)) return kInvalidActivity;

  const std::string* visitor = state.visitors.visitor_of(caller);
  if (!visitor) return "Register presence first";

  const bool changed = state.visitors.report_activity(*visitor, caller, c.mode, c.game, c.mission, state.now());
  clean_activity(state);
  // A repeat with the same values only keeps the page counted; nobody needs to hear it.
  if (changed) notify_activity(state);
  return kOk;
}

void clean_activity(RelayState& state) { state.visitors.clean_activity(state.now()); }

std::string build_status(const RelayState& state) {
  wire::StatusSummary s;
  add_rooms(state, s);
  add_visitors(state, s, state.now());
  std::stable_sort(s.current_games.begin(), s.current_games.end(),
                   [](const wire::CurrentGame& a, const wire::CurrentGame& b) {
                     if (a.game != b.game) return a.game < b.game;
                     return a.id < b.id;
                   });
  return wire::event_status(s);
}

namespace {

void push_status_now(RelayState& state) {
  state.status_push.deferred = false;
  std::vector<const ConnHandle*> recipients;
  for (const auto& [visitor, handles] : state.visitors.presence())
    for (const ConnHandle& handle : handles) recipients.push_back(&handle);
  if (recipients.empty()) return;  // nobody registered: no summary to build, nothing went out
  state.status_push.last_push = state.now();

  // A connection is listed under one visitor only, but a handle listed twice must
  // still get the summary once.
  std::sort(recipients.begin(), recipients.end(),
            [](const ConnHandle* a, const ConnHandle* b) { return std::less<>()(a->get(), b->get()); });
  recipients.erase(std::unique(recipients.begin(), recipients.end(),
                               [](const ConnHandle* a, const ConnHandle* b) { return a->get() == b->get(); }),
                   recipients.end());

  // Built once; every recipient's queue holds the same shared text. A full queue
  // misses this summary and gets the next one: nothing else is done about it.
  const Payload status = make_payload(build_status(state));
  for (const ConnHandle* handle : recipients)
    if (queue_message(*handle, Message::text(status))) base::relay_counters().status_push(status->size());
}

}  // namespace

namespace {

// At most one timer is outstanding: a timer that fires early asks again itself.
void arm_status_timer(StatusPushPacing& pacing, Duration delay) {
  if (!pacing.wake_after || pacing.timer_armed) return;
  pacing.timer_armed = true;
  pacing.wake_after(delay);
}

// The owed push goes out once its second is over; before that, the timer is asked
// for the rest of the second.
void send_when_due(RelayState& state) {
  StatusPushPacing& pacing = state.status_push;
  const Instant due = *pacing.last_push + kStatusPushInterval;
  const Instant now = state.now();
  if (now >= due) {
    push_status_now(state);
  } else {
    arm_status_timer(pacing, due - now);
  }
}

}  // namespace

void notify_activity(RelayState& state) {
  StatusPushPacing& pacing = state.status_push;
  const Instant now = state.now();
  if (!pacing.last_push || now - *pacing.last_push >= kStatusPushInterval) {
    push_status_now(state);
    return;
  }
  if (pacing.deferred) return;  // the push already owed will carry this change too
  pacing.deferred = true;
  arm_status_timer(pacing, *pacing.last_push + kStatusPushInterval - now);
}

void send_deferred_status(RelayState& state) {
  const StatusPushPacing& pacing = state.status_push;
  if (pacing.deferred && state.now() >= *pacing.last_push + kStatusPushInterval) push_status_now(state);
}

void status_push_timer_fired(RelayState& state) {
  StatusPushPacing& pacing = state.status_push;
  pacing.timer_armed = false;
  if (!pacing.deferred) return;  // the sweep sent it already
  send_when_due(state);
}

void resume_status_push(RelayState& state) {
  // The old process's timer went with it.
  state.status_push.timer_armed = false;
  if (state.status_push.deferred) send_when_due(state);
}

}  // namespace qv::lobby
