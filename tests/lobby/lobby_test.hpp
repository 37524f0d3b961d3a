#pragma once
// Rooms built through the dispatcher exactly as browsers build them, plus the few
// shortcuts tests need (a full outbound queue, a quick-match room).
#include <gtest/gtest.h>

#include <string>

#include "lobby/state.hpp"
#include "support/lobby_fixture.hpp"

namespace qv::testing {

using Browser = qv::testing::LobbyFixture::Browser;
using qv::lobby::Result;

inline std::string text_of(const Result& r) { return r ? std::string(*r) : std::string("<ok>"); }

struct LobbyTest : ::testing::Test, qv::testing::LobbyFixture {
  // Creates a room for `host` and returns its code; the queue is drained.
  std::string open_room(Browser& host, std::string name = "Host", std::string game = "td") {
    Result r = run(host, create_command(std::move(name), std::move(game)));
    EXPECT_EQ(text_of(r), "<ok>");
    drain(host.conn);
    return host.seat ? host.seat->room : std::string();
  }

  void take_seat(Browser& b, const std::string& code, std::string name, std::string game = "td") {
    Result r = run(b, join_command(code, std::move(name), std::move(game)));
    EXPECT_EQ(text_of(r), "<ok>");
  }

  lobby::Room& room(const std::string& code) { return state.rooms.at(code); }
  lobby::PlayerRecord& player(const std::string& code, std::uint16_t id) { return room(code).players.at(id); }

  // Fills a connection's outbound queue so that the next message is refused.
  static void fill(const ConnHandle& c) {
    while (queue_message(c, Message::text(make_payload("x")))) {
    }
  }

  // Every player of the room reports ready with the room's map hash.
  void all_ready(std::vector<Browser*> players) {
    for (Browser* b : players) {
      const auto& hash = room(b->seat->room).settings.map_hash;
      EXPECT_EQ(text_of(run(*b, wire::cmd::Ready{true, hash})), "<ok>");
    }
  }

  static std::int64_t num(const boost::json::value& v) { return v.to_number<std::int64_t>(); }
};

}  // namespace qv::testing
