#pragma once
// Relay state built directly as plain data: visitors registered the way `presence`
// leaves them, rooms with seats owned by bare-queue connections, and the status
// summary read back as JSON.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "lobby/activity.hpp"
#include "support/lobby_fixture.hpp"

namespace qv::testing {

inline std::string room_code(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "c0de%028x", n);
  return buf;
}

struct StatusTest : ::testing::Test, qv::testing::LobbyFixture {
  // A new connection listed under `visitor`, as a successful `presence` leaves it.
  ConnHandle present(const std::string& visitor) {
    ConnHandle c = connection();
    state.visitors.register_connection(visitor, c, clock.now());
    return c;
  }

  lobby::Result report(const ConnHandle& c, std::string mode, std::optional<std::string> game = std::nullopt,
                       std::optional<std::string> mission = std::nullopt) {
    return lobby::handle_activity(state, c, wire::cmd::Activity{std::move(game), std::move(mode), std::move(mission)});
  }

  // A lobby room whose seats 1..n are each owned by a fresh connection; the host is 1.
  lobby::Room& add_room(const std::string& code, std::string game, int players, bool is_public = false,
                        std::uint64_t capacity = 6) {
    lobby::Room room;
    room.game = std::move(game);
    room.engine = std::string(64, 'e');
    room.data = std::string(64, 'd');
    room.settings.map = "map-" + code.substr(28);
    room.created_at = clock.now();
    room.capacity = capacity;
    room.is_public = is_public;
    for (int i = 1; i <= players; ++i) {
      lobby::PlayerRecord p;
      p.name = "Player" + std::to_string(i);
      p.resume_token = std::string(32, 'a');
      p.owner = connection();
      p.color = static_cast<std::uint8_t>(i - 1);
      room.players.emplace(static_cast<std::uint16_t>(i), std::move(p));
    }
    room.next_player_id = static_cast<std::uint16_t>(players + 1);
    return state.rooms.insert(code, std::move(room));
  }

  boost::json::object status() { return boost::json::parse(lobby::build_status(state)).as_object(); }

  static std::int64_t num(const boost::json::value& v) { return v.to_number<std::int64_t>(); }

  // How many status events wait in `c`'s queue (they are removed).
  static int statuses(const ConnHandle& c) {
    int n = 0;
    for (const auto& t : texts(c))
      if (boost::json::parse(t).as_object().at("type") == "status") ++n;
    return n;
  }
};

}  // namespace qv::testing
