#pragma once
// A running match built directly as plain data (no lobby commands needed), with
// one bare-queue connection per player, plus builders and readers of the binary
// envelopes the browsers and the relay exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lobby/packet_relay.hpp"
#include "lobby/reliable_frames.hpp"
#include "lobby/transport_command.hpp"
#include "lobby/state.hpp"
#include "support/lobby_fixture.hpp"

namespace qv::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(v >> shift));
}

// Kind-1 envelope with a payload of `size` bytes (pattern derived from `tag`).
inline Bytes plain_packet(std::uint16_t recipient, std::size_t size = 5, std::uint8_t tag = 0x40) {
  Bytes b{1};
  put16(b, recipient);
  for (std::size_t i = 0; i < size; ++i) b.push_back(std::uint8_t(tag + i));
  return b;
}

// Kind-2 envelope from a browser.
inline Bytes reliable_frame(std::uint16_t recipient, std::uint32_t seq, std::uint32_t ack, Bytes payload = {0x77}) {
  Bytes b{2};
  put16(b, recipient);
  put32(b, seq);
  put32(b, ack);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A relay -> browser reliable frame, read back.
struct Frame {
  std::uint16_t sender = 0;
  std::uint32_t number = 0;
  std::uint32_t ack = 0;
  std::string payload;
  std::string raw;
};

inline std::uint32_t read32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}
inline Frame read_frame(const std::string& raw) {
  Frame f;
  EXPECT_GE(raw.size(), 12u);
  EXPECT_EQ(raw[0], '\x02');
  f.sender = std::uint16_t((std::uint8_t(raw[1]) << 8) | std::uint8_t(raw[2]));
  f.number = read32(raw, 3);
  f.ack = read32(raw, 7);
  f.payload = raw.substr(11);
  f.raw = raw;
  return f;
}

struct Outbox {
  std::vector<std::string> binary;
  std::vector<std::string> text;
};

struct MatchFixture : LobbyFixture {
  std::string code = "0123456789abcdef0123456789abcdef";
  std::vector<ConnHandle> conn;  // index = player id; [0] unused
  std::vector<lobby::Seat> seat;

  // A room with players 1..n in the given phase; `reliable` marks every player
  // as negotiated.
  lobby::Room& make_room(int players, lobby::Phase phase = lobby::Phase::playing, bool reliable = false) {
    lobby::Room room;
    room.game = "td";
    room.engine = std::string(64, 'e');
    room.data = std::string(64, 'd');
    room.phase = phase;
    room.created_at = clock.now();
    if (phase == lobby::Phase::playing) {
      room.match_id = "fedcba9876543210fedcba9876543210";
      room.started_at = clock.now();
    }
    conn.assign(1, nullptr);
    seat.assign(1, std::nullopt);
    for (int id = 1; id <= players; ++id) {
      lobby::PlayerRecord p;
      p.name = "Player" + std::to_string(id);
      p.resume_token = std::string(32, char('a' + id));
      p.owner = make_connection();
      p.reliable = reliable;
      p.color = std::uint8_t(id - 1);
      conn.push_back(p.owner);
      seat.push_back(lobby::SeatBinding{code, std::uint16_t(id)});
      room.players.emplace(std::uint16_t(id), std::move(p));
    }
    room.host = 1;
    room.next_player_id = std::uint16_t(players + 1);
    return state.rooms.insert(code, std::move(room));
  }

  lobby::Room& room() { return *state.rooms.find(code); }
  lobby::PlayerRecord& player(int id) { return room().players.at(std::uint16_t(id)); }
  reliable::TransportState& stream(int id) { return player(id).transport; }

  lobby::Result binary(int from, const Bytes& b) {
    return lobby::handle_binary(state, seat[from], conn[from], b);
  }
  lobby::Result transport(int from, std::uint32_t received, std::uint32_t probe = 0, bool replay = false) {
    return lobby::handle_transport_command(state, seat[from], conn[from],
                                           wire::cmd::Transport{received, replay, probe});
  }

  // Everything waiting for a player, removed from its queue.
  Outbox take(int id) {
    Outbox out;
    for (auto& m : drain(conn[id])) {
      if (!m.data) continue;
      (m.kind == MessageKind::binary ? out.binary : out.text).push_back(*m.data);
    }
    return out;
  }
  std::vector<Frame> frames(int id) {
    std::vector<Frame> out;
    for (auto& raw : take(id).binary) out.push_back(read_frame(raw));
    return out;
  }

  // Fills a player's queue to its 128-message capacity.
  void fill_queue(int id) {
    while (conn[id]->push(Message::text(make_payload("filler")))) {
    }
  }

  // The browser of `id` dropped its socket and resumed on a fresh connection: the
  // seat's owner is the new connection and it counts as connected again.
  void reconnect(int id) {
    conn[id]->close();
    conn[id] = make_connection();
    player(id).owner = conn[id];
    player(id).disconnected_at.reset();
  }
};

}  // namespace qv::testing
