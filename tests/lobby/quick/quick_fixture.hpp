#pragma once
// A relay state whose community relay flag is clear, with helpers that build
// quick_queue requests from short descriptions.
#include <gtest/gtest.h>

#include <cstdio>

#include "lobby/quick_match.hpp"
#include "lobby/membership.hpp"
#include "support/lobby_fixture.hpp"

namespace qv::testing {

struct QuickFixture : LobbyFixture {
  QuickFixture() { state.community_relay = false; }

  // A 64-digit map hash made from a number.
  static std::string hash(unsigned n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return buf;
  }
  static wire::QuickMap map(std::string id, unsigned hash_n) { return {std::move(id), hash(hash_n)}; }
  static wire::QuickGame option(std::string game, std::vector<wire::QuickMap> maps,
                                std::string engine = engine_id()) {
    return {std::move(game), std::move(engine), data_id(), std::move(maps)};
  }
  // The usual request: one "td" and one "ra" option with the given maps. Without
  // `ra_maps`, the "ra" option has a map of this browser's own, so browsers pair
  // only through their "td" maps.
  static wire::cmd::QuickQueue request(unsigned visitor_n, std::string name, std::vector<wire::QuickMap> td_maps,
                                       std::vector<wire::QuickMap> ra_maps = {}) {
    if (ra_maps.empty()) ra_maps.push_back(map("SCM01EA", 100000 + visitor_n));
    return {visitor_id(visitor_n), std::move(name), {option("td", std::move(td_maps)), option("ra", std::move(ra_maps))}};
  }

  lobby::Result queue(Browser& b, wire::cmd::QuickQueue q) { return run(b, std::move(q)); }

  const lobby::Room* room_of(const ConnHandle& c) const {
    auto seat = lobby::find_seat(state, c);
    return seat ? lobby::find_room(state, seat->room) : nullptr;
  }
  std::vector<std::string> queued_visitors() const {
    std::vector<std::string> out;
    for (const auto& e : state.quick_queue) out.push_back(e.visitor);
    return out;
  }
  // The "message" texts of every waiting quick_wait or quick_error (queue drained).
  static std::vector<std::string> quick_messages(const ConnHandle& c, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& e : events_of(c, type)) out.emplace_back(e.at("message").as_string());
    return out;
  }
};

}  // namespace qv::testing
