#pragma once
// A relay state with a manual clock, a seeded random source and connections that
// are bare queues: every lobby, transport and expiry rule runs without sockets.
#include <boost/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "base/random.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/seat_lookup.hpp"
#include "lobby/state.hpp"
#include "lobby/sweep.hpp"
#include "wire/command.hpp"

namespace qv::testing {

// A 32-digit visitor id made from a number.
inline std::string visitor_id(unsigned n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

struct LobbyFixture {
  ManualClock clock;
  SeededRandom random{42};
  lobby::RelayState state{clock, random};

  static ConnHandle connection() { return make_connection(); }

  // Every message waiting in a connection's queue, removed from it.
  static std::vector<Message> drain(const ConnHandle& c) {
    std::vector<Message> out;
    c->take_all(out);
    return out;
  }
  // The texts of every waiting Text message, removed from the queue.
  static std::vector<std::string> texts(const ConnHandle& c) {
    std::vector<std::string> out;
    for (auto& m : drain(c))
      if (m.kind == MessageKind::text && m.data) out.push_back(*m.data);
    return out;
  }

  // Reads `json` as a browser would send it and dispatches it. A text the reader
  // refuses yields "Invalid command", as the connection loop reports it.
  lobby::Result send(lobby::Seat& seat, const ConnHandle& caller, std::string_view json) {
    auto command = wire::read_command(json);
    if (!command) return "Invalid command";
    return lobby::dispatch_command(state, seat, caller, std::move(*command));
  }

  // Dispatches a command built in the test, without going through the reader.
  lobby::Result run(lobby::Seat& seat, const ConnHandle& caller, wire::Command command) {
    return lobby::dispatch_command(state, seat, caller, std::move(command));
  }

  // One browser tab: its connection and the seat binding its connection task keeps.
  struct Browser {
    ConnHandle conn = make_connection();
    lobby::Seat seat;
  };
  lobby::Result run(Browser& b, wire::Command command) { return run(b.seat, b.conn, std::move(command)); }

  // Engine and data ids of one game build, and settings every rule accepts.
  static std::string engine_id() { return std::string(64, 'e'); }
  static std::string data_id() { return std::string(64, 'd'); }
  static wire::Settings valid_settings() {
    wire::Settings s;
    s.map = "SCG01EA";
    s.map_hash = std::string(64, 'a');
    s.game_speed = 3;
    s.credits = 5000;
    s.units = 5;
    s.bases = true;
    s.tiberium = true;
    return s;
  }
  static wire::cmd::Create create_command(std::string name, std::string game = "td") {
    wire::cmd::Create c;
    c.protocol = 1;
    c.game = std::move(game);
    c.engine = engine_id();
    c.data = data_id();
    c.name = std::move(name);
    c.settings = valid_settings();
    return c;
  }
  static wire::cmd::Join join_command(std::string room, std::string name, std::string game = "td") {
    wire::cmd::Join j;
    j.protocol = 1;
    j.room = std::move(room);
    j.game = std::move(game);
    j.engine = engine_id();
    j.data = data_id();
    j.name = std::move(name);
    return j;
  }

  // Every waiting Text message parsed as a JSON object, removed from the queue.
  static std::vector<boost::json::object> events(const ConnHandle& c) {
    std::vector<boost::json::object> out;
    for (const auto& t : texts(c)) out.push_back(boost::json::parse(t).as_object());
    return out;
  }
  // The waiting events of one "type", in order (the whole queue is drained).
  static std::vector<boost::json::object> events_of(const ConnHandle& c, std::string_view type) {
    std::vector<boost::json::object> out;
    for (auto& e : events(c))
      if (e.at("type").as_string() == type) out.push_back(std::move(e));
    return out;
  }
  // The last waiting event of one "type", if any (the whole queue is drained).
  static std::optional<boost::json::object> last_event(const ConnHandle& c, std::string_view type) {
    auto all = events_of(c, type);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
};

}  // namespace qv::testing
