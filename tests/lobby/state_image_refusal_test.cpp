// An image that could not come from a running relay is refused whole: cut short
// anywhere, or holding a value no rule of the relay lets it hold, it throws
// ImageError and the new relay's state stays as it was made.
#include <gtest/gtest.h>

#include <functional>

#include "lobby/connection_lifecycle.hpp"
#include "lobby/packet_relay.hpp"
#include "lobby/reliable_frames.hpp"
#include "match/match_fixture.hpp"
#include "state_image_fixture.hpp"

using namespace std::chrono_literals;

namespace qv::testing {
namespace {

// A relay with one of everything: a reliable match with frames waiting for an
// acknowledgement and a seat lost, a lobby, a quick-match entry, visitors with
// reports and a status push owed.
struct Sample {
  // The relay lives behind a pointer because ImageRelay cannot be copied and its constructor hands
  // `this` to the status-push timer callback, so it must stay at one address.
  std::unique_ptr<ImageRelay> relay = std::make_unique<ImageRelay>();
  // Codes of the started match and of the lone lobby, filled in by the constructor so the spoiling
  // cases can reach both rooms.
  std::string match, lobby;

  // Builds the state step by step: browsers 0 to 2 fill and start one match, browser 3 opens a
  // lobby, browser 4 queues for a quick match, and browser 5 is a visitor with an activity.
  Sample() {
    ImageRelay& r = *relay;
    // A Result holding a value carries the refusal's text, so an empty Result means the command
    // was taken.
    auto ok = [](const lobby::Result& res) { ASSERT_FALSE(res.has_value()) << *res; };
    ok(r.run(r.browsers[0], LobbyFixture::create_command("Host")));
    match = r.browsers[0].seat->room;
    ok(r.run(r.browsers[1], LobbyFixture::join_command(match, "Guest")));
    ok(r.run(r.browsers[2], LobbyFixture::join_command(match, "Third")));
    // Each of the three negotiates the reliable transport before readying, since the match's
    // frames below go through it.
    for (int k : {0, 1, 2}) ok(r.run(r.browsers[k], wire::cmd::Transport{0, false, 0}));
    const std::string hash = r.state.rooms.at(match).settings.map_hash;
    // Ready carries the room's own map hash so that Start finds every player ready.
    for (int k : {0, 1, 2}) ok(r.run(r.browsers[k], wire::cmd::Ready{true, hash}));
    ok(r.run(r.browsers[0], wire::cmd::Start{}));
    // The host sends reliable frames numbered 1, 2 and 3 to everyone, acknowledging nothing.
    for (std::uint32_t n = 1; n <= 3; ++n)
      ok(lobby::handle_binary(r.state, r.browsers[0].seat, r.browsers[0].conn,
                              reliable_frame(lobby::kEveryone, n, 0, {0x11, std::uint8_t(n)})));
    // The guest acknowledges frame 1 only, so frames 2 and 3 stay unacknowledged in the guest's
    // replay buffer, which the frame cases spoil.
    ok(r.run(r.browsers[1], wire::cmd::Transport{1, false, 0}));
    // The relay hears the connection end before the queue closes, so the third player's seat
    // becomes lost but is still held in the match.
    lobby::connection_ended(r.state, r.browsers[2].conn);
    r.browsers[2].conn->close();
    ok(r.run(r.browsers[3], LobbyFixture::create_command("Lone")));
    lobby = r.browsers[3].seat->room;
    // This entry becomes quick_queue[0], which the queue cases copy and alter.
    ok(r.run(r.browsers[4], QuickFixture::request(40, "Quick", {QuickFixture::map("SCG01EA", 1)})));
    ok(r.run(r.browsers[5], wire::cmd::Presence{visitor_id(50)}));
    ok(r.run(r.browsers[5], wire::cmd::Activity{"td", "singleplayer", "scg01ea"}));
    // Browser 0's Presence comes 100ms after browser 5's Activity, inside the same second, so a
    // push is left owed rather than sent; the assertion checks this and the "owed" case relies on
    // it.
    r.advance(100ms);
    ok(r.run(r.browsers[0], wire::cmd::Presence{visitor_id(51)}));
    EXPECT_TRUE(r.state.status_push.deferred);
  }

  // These helpers return references into the live state, so each spoil edits what image_of will
  // write; the guest is player id 2 in the match.
  lobby::Room& room(const std::string& code) { return relay->state.rooms.at(code); }
  lobby::PlayerRecord& guest() { return room(match).players.at(2); }
  reliable::TransportState& stream() { return guest().transport; }
  Instant now() const { return relay->clock.now(); }
};

// Reads `image` into a fresh relay whose clock says `now`; true when it was
// accepted, else the refusal's text in `why`. A refused image leaves nothing behind.
bool accepted(const std::string& image, std::string& why, Instant now,
              std::uint32_t format = base::kImageFormat) {
  // A relay built here with empty state; its clock is set to the sample's instant so the "future"
  // checks compare against the moment the image was taken.
  ImageRelay fresh;
  fresh.clock.t = now;
  base::ImageReader in(image);
  try {
    // The reader checks the format as well as the bytes, so a known format is needed for this to
    // succeed.
    lobby::read_relay_state(in, fresh.state, format);
    return true;
  } catch (const base::ImageError& e) {
    why = e.what();
    // After a throw the fresh state must still be empty, as the relay was made, proving the reader
    // did not keep any part of the image.
    EXPECT_TRUE(fresh.state.rooms.empty() && fresh.state.quick_queue.empty() &&
                fresh.state.visitors.visitor_count() == 0 && !fresh.state.status_push.last_push)
        << "a refused image was half believed";
    return false;
  }
}

// The whole image is accepted first, so the refusals below come from the cut and not from an
// unsound sample.
TEST(StateImageRefusal, AnImageCutShortAnywhereIsRefused) {
  Sample s;
  const std::string image = image_of(s.relay->state);
  std::string why;
  ASSERT_TRUE(accepted(image, why, s.now())) << why;
  // Every proper prefix is tried, from 0 bytes up to one byte short of the full image.
  for (std::size_t n = 0; n < image.size(); ++n)
    EXPECT_FALSE(accepted(image.substr(0, n), why, s.now())) << "cut to " << n << " bytes";
}

TEST(StateImageRefusal, FormatsThisBuildCannotReadAreRefused) {
  Sample s;
  const std::string image = image_of(s.relay->state);
  std::string why;
  // Format 0 and the format one past this build's own must both be refused, even with sound bytes.
  for (std::uint32_t format : {0u, base::kImageFormat + 1})
    EXPECT_FALSE(accepted(image, why, s.now(), format)) << format;
}

// Each case spoils a single value of a fresh Sample; the writer writes it unchecked, and the
// reader must refuse with text containing the case's refusal.
TEST(StateImageRefusal, ValuesNoRuleAllowsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Sample&)> spoil;
    const char* refusal;  // part of the refusal's text; null: the image is sound
  };
  const Case cases[] = {
      {"nothing spoilt", [](Sample&) {}, nullptr},
      {"host never handed out", [](Sample& s) { s.room(s.match).host = 4; }, "host"},
      {"host zero", [](Sample& s) { s.room(s.match).host = 0; }, "host"},
      {"next id below a seated one", [](Sample& s) { s.room(s.match).next_player_id = 3; }, "beyond the ids"},
      {"next id the last there is",
       [](Sample& s) { s.room(s.match).next_player_id = lobby::kNoMorePlayerIds + 0; }, nullptr},
      {"next id zero", [](Sample& s) { s.room(s.lobby).next_player_id = 0; }, "next player id"},
      {"player id zero",
       [](Sample& s) { s.room(s.lobby).players.emplace(0, s.room(s.lobby).players.at(1)); }, "not ascending"},
      {"no players", [](Sample& s) { s.room(s.lobby).players.clear(); }, "no players"},
      {"more players than a room seats",
       [](Sample& s) {
         // Copies player 1 under ids 2 to kMaxPlayers+1, giving kMaxPlayers+1 players; setting the
         // next id one past the highest keeps the id rules satisfied, so only the count is over
         // its limit.
         auto& room = s.room(s.lobby);
         for (std::uint16_t id = 2; id <= lobby::kMaxPlayers + 1; ++id) room.players.emplace(id, room.players.at(1));
         room.next_player_id = std::uint16_t(lobby::kMaxPlayers + 2);
       },
       "over its limit"},
      {"capacity one", [](Sample& s) { s.room(s.lobby).capacity = 1; }, "capacity"},
      {"capacity past the seats", [](Sample& s) { s.room(s.lobby).capacity = lobby::kMaxPlayers + 1; }, "capacity"},
      {"departed still seated", [](Sample& s) { s.room(s.match).departed.insert(2); }, "departed"},
      {"departed never handed out", [](Sample& s) { s.room(s.match).departed.insert(9); }, "beyond the ids"},
      {"departed from a lobby",
       [](Sample& s) {
         // Raising the next id to 3 makes id 2 one that was handed out, so the refusal can come
         // only from the rule against departed players in a lobby.
         s.room(s.lobby).next_player_id = 3;
         s.room(s.lobby).departed.insert(2);
       },
       "lobby has departed"},
      {"a match without its id", [](Sample& s) { s.room(s.match).match_id.reset(); }, "phase"},
      {"a lobby with a start", [](Sample& s) { s.room(s.lobby).started_at = s.now(); }, "phase"},
      {"a match holding quick entries",
       [](Sample& s) { s.room(s.match).quick_entries.emplace(); }, "quick entries"},
      {"started before it was made",
       [](Sample& s) { s.room(s.match).started_at = s.room(s.match).created_at - 1ms; }, "started before"},
      {"unknown phase", [](Sample& s) { s.room(s.lobby).phase = lobby::Phase(2); }, "enumeration"},
      {"unknown game", [](Sample& s) { s.room(s.lobby).game = "xx"; }, "game"},
      {"side out of range", [](Sample& s) { s.room(s.lobby).players.at(1).side = 2; }, "side or colour"},
      {"colour out of range", [](Sample& s) { s.room(s.lobby).players.at(1).color = 6; }, "side or colour"},
      {"malformed resume token", [](Sample& s) { s.guest().resume_token = "secret"; }, "resume token"},
      {"malformed room code",
       [](Sample& s) {
         // A sound copy of the lobby stored under 32 uppercase 'F's; the seat test shows 32
         // lowercase letters pass and 32 uppercase fail, so only the code's letters are wrong.
         lobby::Room copy = s.room(s.lobby);
         s.relay->state.rooms.insert(std::string(32, 'F'), std::move(copy));
       },
       "room code"},
      {"a seat lost in the future", [](Sample& s) { s.guest().disconnected_at = s.now() + 1ms; }, "future"},
      {"queued in the future", [](Sample& s) { s.relay->state.quick_queue[0].queued_at = s.now() + 1s; }, "future"},
      {"acknowledged past what was sent",
       [](Sample& s) { s.stream().acknowledged = s.stream().transmitted + 1; }, "out of order"},
      {"sent past what was numbered",
       [](Sample& s) { s.stream().most_transmitted = s.stream().last_assigned + 1; }, "out of order"},
      {"a frame missing from the buffer", [](Sample& s) { s.stream().replay.pop_back(); }, "unacknowledged"},
      {"frames out of order",
       [](Sample& s) { std::swap(s.stream().replay[0].first, s.stream().replay[1].first); }, "consecutive"},
      {"a frame built for another number",
       [](Sample& s) { s.stream().replay[0].second = s.stream().replay[1].second; }, "its number"},
      {"a frame that is no frame", [](Sample& s) { s.stream().replay[0].second = make_payload("x"); }, "its number"},
      {"a frame that is nothing", [](Sample& s) { s.stream().replay[0].second = nullptr; }, "its number"},
      {"more frames than the buffer holds",
       [](Sample& s) {
         // Replaces the buffer with kReplayCapacity+1 frames, each built for its own number, and
         // sets the counters to match them, so only the length breaks a rule.
         auto& t = s.stream();
         t.replay.clear();
         for (std::uint32_t n = 1; n <= reliable::kReplayCapacity + 1; ++n) {
           Bytes frame{reliable::kFrameKind, 0, 1};
           put32(frame, n);
           put32(frame, 0);
           t.replay.emplace_back(n, make_payload(std::string(frame.begin(), frame.end())));
         }
         t.acknowledged = 0;
         t.transmitted = t.most_transmitted = t.last_assigned = std::uint32_t(reliable::kReplayCapacity + 1);
       },
       "over its limit"},
      {"a push owed when none went out",
       [](Sample& s) { s.relay->state.status_push.last_push.reset(); }, "owed"},
      {"a queue longer than its limit",
       [](Sample& s) {
         // Appends copies of entry 0 until the queue holds kQuickQueueLimit+1 entries.
         auto& queue = s.relay->state.quick_queue;
         while (queue.size() <= lobby::kQuickQueueLimit) queue.push_back(queue[0]);
       },
       "over its limit"},
      {"more rooms than the relay holds",
       [](Sample& s) {
         // The loop runs on the room count, not on n, so it stops once there are kMaxRooms+1
         // rooms; each code is n written as 32 lowercase hex digits.
         for (unsigned n = 0; s.relay->state.rooms.size() <= lobby::kMaxRooms; ++n) {
           char code[33];
           std::snprintf(code, sizeof code, "%032x", n);
           lobby::Room copy = s.room(s.lobby);
           s.relay->state.rooms.insert(code, std::move(copy));
         }
       },
       "over its limit"},
  };
  // A new Sample for every case keeps one case's spoil from showing up in the next.
  for (const Case& c : cases) {
    Sample s;
    c.spoil(s);
    std::string why;
    const bool ok = accepted(image_of(s.relay->state), why, s.now());
    if (!c.refusal) {
      EXPECT_TRUE(ok) << c.name << ": " << why;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(why.find(c.refusal), std::string::npos) << c.name << ": refused for " << why;
    }
  }
}

// The visitor tables' rules, on hand-made images of a relay with nothing else.
TEST(StateImageRefusal, VisitorTablesHoldToTheirRules) {
  // The same instant a default ManualClock starts at, matching the fresh relay's clock inside
  // accepted.
  const Instant now = ManualClock().now();
  // Two connections whose handles the tables write into the image.
  const ConnHandle one = make_connection(), two = make_connection();
  using Write = std::function<void(base::ImageWriter&)>;
  // Writes the presence table: the visitor count, then for each visitor its id, its handle count
  // and its handles.
  const auto presence = [](std::vector<std::pair<std::string, std::vector<ConnHandle>>> lists) {
    return [lists](base::ImageWriter& w) {
      w.u32(std::uint32_t(lists.size()));
      for (const auto& [visitor, handles] : lists) {
        w.bytes(visitor);
        w.u32(std::uint32_t(handles.size()));
        for (const auto& h : handles) w.handle(h);
      }
    };
  };
  // Writes the last-seen table: the entry count, then for each entry its id and instant.
  const auto seen = [](std::vector<std::pair<std::string, Instant>> entries) {
    return [entries](base::ImageWriter& w) {
      w.u32(std::uint32_t(entries.size()));
      for (const auto& [visitor, at] : entries) {
        w.bytes(visitor);
        w.instant(at);
      }
    };
  };
  // Writes one visitor with a report for each owner; every report's fields are fixed here except
  // the handle, so only the owners differ between cases.
  const auto reports = [now](std::string visitor, std::vector<ConnHandle> owners) {
    return [=](base::ImageWriter& w) {
      w.u32(1);
      w.bytes(visitor);
      w.u32(std::uint32_t(owners.size()));
      for (const auto& owner : owners) {
        w.bytes("launcher");
        w.optional_bytes(std::nullopt);
        w.optional_bytes(std::nullopt);
        w.instant(now);
        w.optional_instant(std::nullopt);
        w.handle(owner);
      }
    };
  };
  // An empty reports table, for cases that spoil only the other two tables.
  const Write no_reports = [](base::ImageWriter& w) { w.u32(0); };
  const std::string v1 = visitor_id(1), v2 = visitor_id(2);
  struct Case {
    const char* name;
    Write presence, seen, reports;
    std::uint8_t closures_pending;
    const char* refusal;
  };
  // The sound case also shows that 1 is an allowed value for the pending-closures byte.
  const Case cases[] = {
      {"sound", presence({{v1, {one}}, {v2, {two}}}), seen({{v1, now}, {v2, now}}), reports(v1, {one}), 1, nullptr},
      {"a visitor without connections", presence({{v1, {}}}), seen({{v1, now}}), no_reports, 0, "without connections"},
      {"a connection under two visitors", presence({{v1, {one}}, {v2, {one}}}), seen({{v1, now}, {v2, now}}),
       no_reports, 0, "listed twice"},
      {"a connection twice under one", presence({{v1, {one, one}}}), seen({{v1, now}}), no_reports, 0,
       "listed twice"},
      {"visitors out of order", presence({{v2, {two}}, {v1, {one}}}), seen({{v1, now}, {v2, now}}), no_reports, 0,
       "out of order"},
      {"a visitor never heard of", presence({{v1, {one}}}), seen({}), no_reports, 0, "never heard of"},
      {"heard of in the future", presence({{v1, {one}}}), seen({{v1, now + 1ms}}), no_reports, 0, "future"},
      {"a repeated last-seen entry", presence({}), seen({{v1, now}, {v1, now}}), no_reports, 0, "out of order"},
      {"a report without its connection", presence({{v1, {one}}}), seen({{v1, now}}), reports(v1, {nullptr}), 0,
       "without its connection"},
      {"one connection reporting twice", presence({{v1, {one}}}), seen({{v1, now}}), reports(v1, {one, one}), 0,
       "reports twice"},
      {"a visitor without reports", presence({}), seen({}), reports(v1, {}), 0, "without reports"},
      {"a flag neither 0 nor 1", presence({}), seen({}), no_reports, 2, "neither 0 nor 1"},
  };
  // Each image lays out a relay with no push, no queue and no rooms, three schedules of two
  // instants each, the visitor tables written just before the third schedule, and the closures
  // byte last.
  for (const Case& c : cases) {
    base::ImageWriter w;
    w.optional_instant(std::nullopt);  // no status push yet
    w.boolean(false);
    w.u32(0);  // quick queue
    w.u32(0);  // rooms
    for (int schedule = 0; schedule < 3; ++schedule) {
      // Two for the rooms; the third, the visitors', follows their tables.
      if (schedule == 2) {
        c.presence(w);
        c.seen(w);
        c.reports(w);
      }
      w.instant(now);
      w.instant(Instant::max());
    }
    // The last byte of the image; only 0 and 1 are accepted.
    w.u8(c.closures_pending);
    std::string why;
    const bool ok = accepted(w.data(), why, now);
    if (!c.refusal) {
      EXPECT_TRUE(ok) << c.name << ": " << why;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(why.find(c.refusal), std::string::npos) << c.name << ": refused for " << why;
    }
  }
}

// A binding is read back only when the code is 32 lowercase characters and the player id is
// neither 0 nor kNoMorePlayerIds.
TEST(StateImageRefusal, ASeatBindingHoldsToTheRoomCodesAndIds) {
  struct Case {
    std::string room;
    std::uint16_t player;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(32, 'a'), 1, true},
      {std::string(32, 'a'), 0, false},
      {std::string(32, 'a'), lobby::kNoMorePlayerIds, false},
      {std::string(32, 'A'), 1, false},
      {std::string(31, 'a'), 1, false},
  };
  for (const Case& c : cases) {
    base::ImageWriter w;
    // write_seat writes any binding it is given, so the reader alone has to refuse an unsound one.
    lobby::write_seat(w, lobby::SeatBinding{c.room, c.player});
    base::ImageReader in(w.data());
    if (c.accepted) {
      const lobby::Seat seat = lobby::read_seat(in, base::kImageFormat);
      // An accepted binding must come back as a Seat equal to one built from the same room and
      // player.
      EXPECT_EQ(seat, lobby::Seat(lobby::SeatBinding{c.room, c.player}));
    } else {
      EXPECT_THROW(lobby::read_seat(in, base::kImageFormat), base::ImageError) << c.room << " " << c.player;
    }
  }
}

}  // namespace
}  // namespace qv::testing
