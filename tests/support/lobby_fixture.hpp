#pragma once
// A relay state with a manual clock, a seeded random source and connections that
// are bare queues: every lobby, transport and expiry rule runs without sockets.
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "base/random.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/state.hpp"
#include "wire/command.hpp"

namespace qv::testing {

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
};

}  // namespace qv::testing
