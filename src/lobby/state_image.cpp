// The relay state written out and read back. Reading believes nothing: every count
// is held to the relay's own limits, every number to the rules that made it, and
// every instant to the past, so an image that could not come from a running relay
// is refused whole and the old process keeps serving.
#include "lobby/state_image.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lobby/identity.hpp"
#include "lobby/quick_match.hpp"
#include "lobby/seats.hpp"
#include "limits/connection_limits.hpp"
#include "reliable/byte_order.hpp"

namespace qv::lobby {

using base::ImageError;
using base::ImageReader;
using base::ImageWriter;

namespace {

// No text in the state is longer than the control message that brought it.
constexpr std::size_t kTextLimit = limits::kMaxControlBytes;
constexpr std::size_t kCodeDigits = 32;  // room codes, resume tokens, match ids
constexpr std::size_t kBuildDigits = 64;  // engine and data ids
// Colours run 0 to 5, the same six handle_player accepts; read_player refuses 6 and above.
constexpr std::uint8_t kColours = 6;
// The fewest participants can_start accepts, so a room with less room could never start.
constexpr std::uint64_t kMinCapacity = 2;
// A quick request names exactly two games.
constexpr std::size_t kQuickGames = 2;
// The visitor tables hold what connections said; the relay admits far fewer
// connections than this, closed ones lingering until the next walk included.
constexpr std::size_t kTableLimit = 1 << 16;

// Every check of the reader ends here: a false check throws ImageError with a fixed text,
// abandoning the whole read before read_relay_state has assigned anything to the state.
void refuse_unless(bool ok, const char* what) {
  if (!ok) throw ImageError(what);
}

// Every instant of the state was taken before the image was written; the new
// process reads the same monotonic clock, later.
Instant past(ImageReader& in, Instant now) {
  const Instant t = in.instant();
  // An instant equal to now passes, so an image read in the same clock tick it was written still
  // loads.
  refuse_unless(t <= now, "an instant lies in the future");
  return t;
}

std::optional<Instant> optional_past(ImageReader& in, Instant now) {
  // A false flag means absent, and nothing more is read for this instant.
  if (!in.boolean()) return std::nullopt;
  return past(in, now);
}

// Reads at most `digits` bytes and holds them to is_lower_hex for that count; upper-case letters
// or other characters refuse the image.
std::string hex_code(ImageReader& in, std::size_t digits, const char* what) {
  std::string code = in.bytes(digits);
  refuse_unless(is_lower_hex(code, digits), what);
  return code;
}

// --- records ---------------------------------------------------------------

void write_quick_game(ImageWriter& out, const wire::QuickGame& g) {
  // The image carries no field tags, so this order must match read_quick_game field for field; the
  // map count goes first so the reader knows how many maps follow.
  out.bytes(g.game);
  out.bytes(g.engine);
  out.bytes(g.data);
  out.u32(static_cast<std::uint32_t>(g.maps.size()));
  for (const auto& map : g.maps) {
    out.bytes(map.id);
    out.bytes(map.hash);
  }
}

wire::QuickGame read_quick_game(ImageReader& in) {
  wire::QuickGame g;
  // Game, engine and data are held only to the length limit here, not to a known game or a hex id
  // as a room's are.
  g.game = in.bytes(kTextLimit);
  g.engine = in.bytes(kTextLimit);
  g.data = in.bytes(kTextLimit);
  // The count is held to kQuickMapLimit before any map is read.
  const std::size_t maps = in.count(kQuickMapLimit, 8);
  for (std::size_t i = 0; i < maps; ++i) {
    wire::QuickMap map;
    // Map ids get their own tighter byte limit, while hashes share the text limit.
    map.id = in.bytes(kQuickMapIdBytes);
    map.hash = in.bytes(kTextLimit);
    g.maps.push_back(std::move(map));
  }
  return g;
}

// Same field order as read_quick_entry, with the owner's handle written last.
void write_quick_entry(ImageWriter& out, const QuickEntry& e) {
  out.bytes(e.entry_id);
  out.bytes(e.visitor);
  out.bytes(e.name);
  out.u32(static_cast<std::uint32_t>(e.games.size()));
  for (const auto& g : e.games) write_quick_game(out, g);
  out.instant(e.queued_at);
  out.handle(e.owner);
}

QuickEntry read_quick_entry(ImageReader& in, Instant now) {
  QuickEntry e;
  // Entry ids share the 32-digit form of room codes.
  e.entry_id = hex_code(in, kCodeDigits, "a quick entry id is malformed");
  e.visitor = in.bytes(kTextLimit);
  e.name = in.bytes(kTextLimit);
  // The count is capped at kQuickGames, and each game is read in full by read_quick_game before
  // the next.
  const std::size_t games = in.count(kQuickGames, 16);
  for (std::size_t i = 0; i < games; ++i) e.games.push_back(read_quick_game(in));
  // The time it was queued must lie in the past like every other instant.
  e.queued_at = past(in, now);
  e.owner = in.handle();
  return e;
}

void write_quick_entries(ImageWriter& out, const std::vector<QuickEntry>& entries) {
  out.u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) write_quick_entry(out, e);
}

// One reader serves the global queue (limit kQuickQueueLimit) and a room's entries (limit
// kMaxPlayers); reserve uses n only after count has capped it, so a huge count cannot force a huge
// allocation.
std::vector<QuickEntry> read_quick_entries(ImageReader& in, std::size_t limit, Instant now) {
  std::vector<QuickEntry> entries;
  const std::size_t n = in.count(limit, 32);
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) entries.push_back(read_quick_entry(in, now));
  return entries;
}

// The battle code goes behind a presence flag, and its five fields follow only when it is set.
void write_settings(ImageWriter& out, const wire::Settings& s) {
  out.boolean(s.battle_code.has_value());
  if (s.battle_code) {
    out.u8(s.battle_code->version);
    out.bytes(s.battle_code->game);
    out.bytes(s.battle_code->code);
    out.u8(s.battle_code->min_players);
    out.bytes(s.battle_code->kit);
  }
  out.bytes(s.map);
  out.bytes(s.map_hash);
  out.u8(s.game_speed);
  out.u32(s.credits);
  out.u8(s.units);
  out.u8(s.ai_players);
  out.boolean(s.bases);
  out.boolean(s.crates);
  out.boolean(s.tiberium);
  out.boolean(s.voice);
}

// Fields are read in the order write_settings wrote them; texts are capped at kTextLimit and
// numbers taken at the width they were written.
wire::Settings read_settings(ImageReader& in) {
  wire::Settings s;
  if (in.boolean()) {
    wire::BattleCode b;
    b.version = in.u8();
    b.game = in.bytes(kTextLimit);
    b.code = in.bytes(kTextLimit);
    b.min_players = in.u8();
    b.kit = in.bytes(kTextLimit);
    s.battle_code = std::move(b);
  }
  s.map = in.bytes(kTextLimit);
  s.map_hash = in.bytes(kTextLimit);
  s.game_speed = in.u8();
  s.credits = in.u32();
  s.units = in.u8();
  s.ai_players = in.u8();
  s.bases = in.boolean();
  s.crates = in.boolean();
  s.tiberium = in.boolean();
  s.voice = in.boolean();
  return s;
}

// --- reliable stream -------------------------------------------------------

void write_transport(ImageWriter& out, const reliable::TransportState& t) {
  // Same order as read_transport: the six counters, the last gap time, then the replay frames with
  // their numbers.
  out.u32(t.last_assigned);
  out.u32(t.acknowledged);
  out.u32(t.transmitted);
  out.u32(t.most_transmitted);
  out.u32(t.received);
  out.u32(t.last_gap_expected);
  out.optional_instant(t.last_gap_at);
  out.u32(static_cast<std::uint32_t>(t.replay.size()));
  for (const auto& [number, frame] : t.replay) {
    out.u32(number);
    out.payload(frame);
  }
}

// The buffer holds exactly the frames numbered after the last acknowledgement up
// to the last one made, and what was sent lies between the two.
reliable::TransportState read_transport(ImageReader& in, Instant now) {
  reliable::TransportState t;
  t.last_assigned = in.u32();
  t.acknowledged = in.u32();
  t.transmitted = in.u32();
  t.most_transmitted = in.u32();
  t.received = in.u32();
  t.last_gap_expected = in.u32();
  t.last_gap_at = optional_past(in, now);
  // Example: acknowledged 10, transmitted 12, most_transmitted 14, last_assigned 15 passes;
  // transmitted 16 would be refused as beyond most_transmitted.
  refuse_unless(t.acknowledged <= t.transmitted && t.transmitted <= t.most_transmitted &&
                    t.most_transmitted <= t.last_assigned,
                "a reliable stream's numbers are out of order");
  // The count is capped at kReplayCapacity before it is compared with the numbers.
  const std::size_t frames = in.count(reliable::kReplayCapacity, 8);
  // With acknowledged 10 and last_assigned 15 the buffer must hold exactly 5 frames; the order
  // check above keeps this subtraction from wrapping below zero.
  refuse_unless(frames == t.last_assigned - t.acknowledged, "a replay buffer does not hold the unacknowledged frames");
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint32_t number = in.u32();
    // Continuing the example, the frames must come numbered 11, 12, 13, 14, 15 in that order.
    refuse_unless(number == t.acknowledged + 1 + i, "a replay buffer's numbers are not consecutive");
    // A missing payload is refused below, since the check tests frame before touching its bytes,
    // and the kind byte and the number read at byte 3 are read only after the size test against
    // kFrameHeader.
    Payload frame = in.payload();
    // Each frame was built for its number; a resend must be those very bytes.
    refuse_unless(frame && frame->size() >= reliable::kFrameHeader &&
                      static_cast<std::uint8_t>((*frame)[0]) == reliable::kFrameKind &&
                      reliable::get_u32(reinterpret_cast<const std::uint8_t*>(frame->data()) + 3) == number,
                  "a stored frame does not carry its number");
    // Frames are appended in number order, so replay stays sorted from acknowledged + 1 upward.
    t.replay.emplace_back(number, std::move(frame));
  }
  return t;
}

// --- rooms -----------------------------------------------------------------

void write_player(ImageWriter& out, const PlayerRecord& p) {
  // Same order as read_player, the transport state nested in the middle.
  out.handle(p.owner);
  out.optional_instant(p.disconnected_at);
  out.boolean(p.reliable);
  out.boolean(p.ready);
  out.u8(p.side);
  out.u8(p.color);
  out.bytes(p.name);
  out.bytes(p.resume_token);
  write_transport(out, p.transport);
  out.optional_instant(p.last_chat_at);
}

// The room's game is passed in because side_limit depends on it, which is why read_room reads the
// game before any player.
PlayerRecord read_player(ImageReader& in, std::string_view game, Instant now) {
  PlayerRecord p;
  p.owner = in.handle();
  p.disconnected_at = optional_past(in, now);
  p.reliable = in.boolean();
  p.ready = in.boolean();
  p.side = in.u8();
  p.color = in.u8();
  // Example: a seat in an "ra" room may have side 0 to 6, in any other game only 0 or 1.
  refuse_unless(p.side <= side_limit(game) && p.color < kColours, "a seat's side or colour is out of range");
  p.name = in.bytes(kTextLimit);
  // Resume tokens take the same 32-digit form as room codes.
  p.resume_token = hex_code(in, kCodeDigits, "a resume token is malformed");
  p.transport = read_transport(in, now);
  p.last_chat_at = optional_past(in, now);
  return p;
}

// The code goes first so the reader can key the room; players go out in the map's ascending id
// order, which read_room requires.
void write_room(ImageWriter& out, const std::string& code, const Room& room) {
  out.bytes(code);
  out.u8(static_cast<std::uint8_t>(room.phase));
  out.bytes(room.game);
  out.bytes(room.engine);
  out.bytes(room.data);
  write_settings(out, room.settings);
  out.u32(static_cast<std::uint32_t>(room.players.size()));
  for (const auto& [id, p] : room.players) {
    out.u16(id);
    write_player(out, p);
  }
  out.u32(static_cast<std::uint32_t>(room.departed.size()));
  for (std::uint16_t id : room.departed) out.u16(id);
  out.boolean(room.quick_entries.has_value());
  if (room.quick_entries) write_quick_entries(out, *room.quick_entries);
  out.optional_bytes(room.match_id);
  out.instant(room.created_at);
  out.optional_instant(room.started_at);
  out.u64(room.capacity);
  out.u16(room.host);
  out.u16(room.next_player_id);
  out.boolean(room.is_public);
}

std::pair<std::string, Room> read_room(ImageReader& in, Instant now) {
  std::string code = hex_code(in, kCodeDigits, "a room code is malformed");
  Room room;
  // choice caps the phase byte at the value of Phase::playing, so no byte beyond the known phases
  // becomes a Phase.
  room.phase = static_cast<Phase>(in.choice(static_cast<std::uint8_t>(Phase::playing)));
  room.game = in.bytes(kTextLimit);
  // Unlike a quick entry's games, a room's game must be a known game code.
  refuse_unless(is_game_code(room.game), "a room's game is unknown");
  room.engine = hex_code(in, kBuildDigits, "a room's engine id is malformed");
  room.data = hex_code(in, kBuildDigits, "a room's data id is malformed");
  room.settings = read_settings(in);
  // At most kMaxPlayers seats, and the next line refuses a room with none.
  const std::size_t players = in.count(kMaxPlayers, 64);
  refuse_unless(players > 0, "a room has no players");
  std::uint16_t previous = 0;
  for (std::size_t i = 0; i < players; ++i) {
    const std::uint16_t id = in.u16();
    // Starting from previous 0, ids must strictly rise, so id 0 and any repeat are refused: 1, 3,
    // 4 passes; 1, 3, 3 fails.
    refuse_unless(id > previous, "a room's player ids are not ascending");
    previous = id;
    room.players.emplace(id, read_player(in, room.game, now));
  }
  // Departed ids follow the same rise-from-zero rule, and none may still be seated.
  const std::size_t departed = in.count(kNoMorePlayerIds, 2);
  previous = 0;
  for (std::size_t i = 0; i < departed; ++i) {
    const std::uint16_t id = in.u16();
    refuse_unless(id > previous && !room.players.contains(id), "a departed player id is repeated or still seated");
    previous = id;
    room.departed.insert(room.departed.end(), id);
  }
  // A room's quick entries are capped at kMaxPlayers, not at the global queue limit.
  if (in.boolean()) room.quick_entries = read_quick_entries(in, kMaxPlayers, now);
  room.match_id = in.optional_bytes(kCodeDigits);
  refuse_unless(!room.match_id || is_lower_hex(*room.match_id, kCodeDigits), "a match id is malformed");
  // The creation time must lie in the past; a start time, if any, is checked against it further
  // down.
  room.created_at = past(in, now);
  room.started_at = optional_past(in, now);
  // Capacity is read as a raw u64 and held to its range only below.
  room.capacity = in.u64();
  room.host = in.u16();
  room.next_player_id = in.u16();
  room.is_public = in.boolean();

  // Ids are handed out 1, 2, 3 ... and never again; the host is one of them.
  refuse_unless(room.next_player_id >= 2 && room.next_player_id <= kNoMorePlayerIds,
                "a room's next player id is out of range");
  // previous now holds the highest departed id, or 0; with next_player_id 5, seats 1 and 3,
  // departed 2 and host 1 pass, while a seat or departed id of 5 fails. rbegin is valid because
  // players was refused empty above.
  refuse_unless(previous < room.next_player_id && room.players.rbegin()->first < room.next_player_id &&
                    room.host >= 1 && room.host < room.next_player_id,
                "a room's player ids or host lie beyond the ids it handed out");
  // Between two and kMaxPlayers, the bounds can_start measures participants against.
  refuse_unless(room.capacity >= kMinCapacity && room.capacity <= kMaxPlayers, "a room's capacity is out of range");
  // A match begins once, with its id and time, and ends the room's quick pairing.
  const bool playing = room.phase == Phase::playing;
  // A lobby has neither start time nor match id and a playing room has both, as handle_start sets
  // them in one step.
  refuse_unless(room.started_at.has_value() == playing && room.match_id.has_value() == playing,
                "a room's start does not match its phase");
  refuse_unless(playing || room.departed.empty(), "a lobby has departed players");
  // handle_start resets quick_entries as play begins, so a playing room still holding entries
  // could not have come from it.
  refuse_unless(!(playing && room.quick_entries), "a match still holds its quick entries");
  refuse_unless(!room.started_at || *room.started_at >= room.created_at, "a match started before its room");
  return {std::move(code), std::move(room)};
}

// Only the two instants go out; read_schedule rebuilds the schedule through walked().
void write_schedule(ImageWriter& out, const WalkSchedule& s) {
  out.instant(s.walked_at());
  out.instant(s.due_at());
}

WalkSchedule read_schedule(ImageReader& in, Instant now) {
  // The last walk lies in the past; the due instant that follows is taken as read.
  const Instant walked = past(in, now);
  const Instant due = in.instant();  // any instant, the far past and the far future included
  WalkSchedule s;
  // walked() sets both instants at once, the only way this reader fills a schedule.
  s.walked(walked, due);
  return s;
}

}  // namespace

// --- visitors --------------------------------------------------------------

struct VisitorTableImage {
  // Presence, last seen and activity each go out as a count followed by keyed entries in the maps'
  // own order, which read() requires to be strictly ascending.
  static void write(ImageWriter& out, const VisitorTable& t) {
    out.u32(static_cast<std::uint32_t>(t.presence_.size()));
    for (const auto& [visitor, handles] : t.presence_) {
      out.bytes(visitor);
      out.u32(static_cast<std::uint32_t>(handles.size()));
      for (const auto& h : handles) out.handle(h);
    }
    out.u32(static_cast<std::uint32_t>(t.last_seen_.size()));
    for (const auto& [visitor, seen] : t.last_seen_) {
      out.bytes(visitor);
      out.instant(seen);
    }
    out.u32(static_cast<std::uint32_t>(t.activity_.size()));
    for (const auto& [visitor, records] : t.activity_) {
      out.bytes(visitor);
      out.u32(static_cast<std::uint32_t>(records.size()));
      for (const auto& r : records) {
        out.bytes(r.mode);
        out.optional_bytes(r.game);
        out.optional_bytes(r.mission);
        out.instant(r.updated_at);
        out.optional_instant(r.last_mission_chat_at);
        out.handle(r.owner);
      }
    }
    write_schedule(out, t.schedule_);
    // The count of closed queues is the process's own; what carries over is
    // whether a closure is still to be walked.
    out.boolean(queues_closed_so_far() != t.closures_seen_);
  }

  // Keeps the read table apart from the live one so nothing changes until commit; closures_pending
  // carries the one bit written about closures.
  struct Read {
    VisitorTable table;
    bool closures_pending = false;
  };

  // Keys come in the order the maps keep, each once; every list holds something,
  // a connection speaks for one visitor at most, and every listed visitor was
  // heard of.
  static Read read(ImageReader& in, Instant now) {
    Read r;
    VisitorTable& t = r.table;
    // Raw pointers of every presence handle, gathered so a connection listed under two visitors
    // can be found after the loop.
    std::vector<const OutboundQueue*> listed;
    const std::size_t visitors = in.count(kTableLimit, 8);
    for (std::size_t i = 0; i < visitors; ++i) {
      std::string visitor = in.bytes(kTextLimit);
      // Comparing with the last key already in the map enforces strictly ascending keys, which
      // also refuses a repeated visitor.
      refuse_unless(t.presence_.empty() || t.presence_.rbegin()->first < visitor, "presence visitors out of order");
      const std::size_t n = in.count(kTableLimit, 4);
      refuse_unless(n > 0, "a visitor without connections");
      // The list is created only after n > 0 was checked, so a refused image never leaves an empty
      // list behind.
      auto& handles = t.presence_[std::move(visitor)];
      for (std::size_t k = 0; k < n; ++k) {
        ConnHandle h = in.handle();
        refuse_unless(h != nullptr, "a visitor lists no connection");
        listed.push_back(h.get());
        handles.push_back(std::move(h));
      }
    }
    // Sorting puts equal pointers side by side, so adjacent_find spots a connection listed twice,
    // under one visitor or under two.
    std::sort(listed.begin(), listed.end());
    refuse_unless(std::adjacent_find(listed.begin(), listed.end()) == listed.end(),
                  "a connection is listed twice in the presence table");

    const std::size_t seen = in.count(kTableLimit, 12);
    for (std::size_t i = 0; i < seen; ++i) {
      std::string visitor = in.bytes(kTextLimit);
      refuse_unless(t.last_seen_.empty() || t.last_seen_.rbegin()->first < visitor, "last-seen visitors out of order");
      // The end() hint fits because the keys were just checked to ascend.
      t.last_seen_.emplace_hint(t.last_seen_.end(), std::move(visitor), past(in, now));
    }
    // Checked only after both tables are read: every visitor with a connection must also have a
    // last-seen time.
    for (const auto& [visitor, handles] : t.presence_)
      refuse_unless(t.last_seen_.contains(visitor), "a present visitor was never heard of");

    const std::size_t reporters = in.count(kTableLimit, 8);
    for (std::size_t i = 0; i < reporters; ++i) {
      std::string visitor = in.bytes(kTextLimit);
      refuse_unless(t.activity_.empty() || t.activity_.rbegin()->first < visitor, "activity visitors out of order");
      const std::size_t n = in.count(kTableLimit, 16);
      refuse_unless(n > 0, "a visitor without reports");
      auto& records = t.activity_[std::move(visitor)];
      for (std::size_t k = 0; k < n; ++k) {
        ActivityRecord a;
        a.mode = in.bytes(kTextLimit);
        a.game = in.optional_bytes(kTextLimit);
        a.mission = in.optional_bytes(kTextLimit);
        a.updated_at = past(in, now);
        a.last_mission_chat_at = optional_past(in, now);
        a.owner = in.handle();
        refuse_unless(a.owner != nullptr, "a report without its connection");
        // Within one visitor's list no owner may repeat; the same connection may still report
        // under different visitors, unlike in presence.
        refuse_unless(std::none_of(records.begin(), records.end(),
                                   [&](const ActivityRecord& other) { return other.owner == a.owner; }),
                      "a connection reports twice for one visitor");
        records.push_back(std::move(a));
      }
    }
    t.schedule_ = read_schedule(in, now);
    // Whether the old process had a closure it had not walked yet, applied only in commit.
    r.closures_pending = in.boolean();
    return r;
  }

  // Once every handle of the image exists (reading a closed one closes its new
  // queue), so only a closure the old process had not walked yet makes a walk due.
  static void commit(VisitorTable& into, Read&& r) {
    into = std::move(r.table);
    // Example: if 40 queues have closed in this process by now and a closure was pending,
    // closures_seen_ becomes 39, so the table finds one closure unwalked and makes a walk due.
    into.closures_seen_ = queues_closed_so_far() - (r.closures_pending ? 1 : 0);
  }
};

// --- the whole state -------------------------------------------------------

void write_relay_state(ImageWriter& out, const RelayState& state) {
  // Status push, quick queue, rooms, the two room schedules, visitors: the order read_relay_state
  // reads; timer_armed is not written, and the reader sets it false.
  out.optional_instant(state.status_push.last_push);
  out.boolean(state.status_push.deferred);
  write_quick_entries(out, state.quick_queue);
  out.u32(static_cast<std::uint32_t>(state.rooms.size()));
  for (const auto& [code, room] : state.rooms) write_room(out, code, room);
  write_schedule(out, state.rooms.lost_seats);
  write_schedule(out, state.rooms.stalled_quick_lobbies);
  VisitorTableImage::write(out, state.visitors);
}

void read_relay_state(ImageReader& in, RelayState& state, std::uint32_t format) {
  base::check_image_format(format);
  // now is taken once, so every instant in the image is compared with the same moment.
  const Instant now = state.now();

  const std::optional<Instant> last_push = optional_past(in, now);
  const bool deferred = in.boolean();
  // A deferred push is owed at last_push + 1 s, so a deferred push without a last push has no time
  // to go out.
  refuse_unless(!deferred || last_push, "a status push is owed after none went out");
  // The global queue is held to kQuickQueueLimit, not to the per-room limit.
  std::vector<QuickEntry> queue = read_quick_entries(in, kQuickQueueLimit, now);

  std::vector<std::pair<std::string, Room>> rooms;
  const std::size_t room_count = in.count(kMaxRooms, 64);
  rooms.reserve(room_count);
  for (std::size_t i = 0; i < room_count; ++i) {
    auto room = read_room(in, now);
    // Codes must strictly ascend, which refuses a duplicate room before it could reach the table.
    refuse_unless(rooms.empty() || rooms.back().first < room.first, "room codes out of order");
    rooms.push_back(std::move(room));
  }
  WalkSchedule lost_seats = read_schedule(in, now);
  WalkSchedule stalled_quick_lobbies = read_schedule(in, now);
  VisitorTableImage::Read visitors = VisitorTableImage::read(in, now);

  // Nothing is believed until all of it was read.
  state.status_push.last_push = last_push;
  state.status_push.deferred = deferred;
  // No wake_after is pending in this process, so the timer counts as unarmed whatever the old
  // process had.
  state.status_push.timer_armed = false;
  state.quick_queue = std::move(queue);
  // Through the table's own doors: clearing counts as a removal, so no seat keeps
  // a room it found in the table before.
  state.rooms.clear();
  // Rooms go in one by one through insert, in ascending code order.
  for (auto& [code, room] : rooms) state.rooms.insert(std::move(code), std::move(room));
  state.rooms.lost_seats = lost_seats;
  state.rooms.stalled_quick_lobbies = stalled_quick_lobbies;
  // The visitor table is replaced last, once every other part has been assigned.
  VisitorTableImage::commit(state.visitors, std::move(visitors));
}

// A presence flag, then the room code and player id only when a seat is held.
void write_seat(ImageWriter& out, const Seat& seat) {
  out.boolean(seat.has_value());
  if (!seat) return;
  out.bytes(seat->room);
  out.u16(seat->player);
}

Seat read_seat(ImageReader& in, std::uint32_t format) {
  base::check_image_format(format);
  // A false flag means the connection holds no seat, and nothing more is read.
  if (!in.boolean()) return std::nullopt;
  SeatBinding seat;
  seat.room = hex_code(in, kCodeDigits, "a seat's room code is malformed");
  seat.player = in.u16();
  // Player ids run from 1 to kNoMorePlayerIds - 1; the seat is not checked against any room, since
  // read_seat takes no state.
  refuse_unless(seat.player >= 1 && seat.player < kNoMorePlayerIds, "a seat's player id is out of range");
  return seat;
}

}  // namespace qv::lobby
