// Fuzz target: the binary packet handler against a relay state with two running
// matches, one plain (three players) and one reliable (four players), built with
// the same commands browsers send. The input is a script of steps, each a few
// bytes: a Binary message from a random sender (raw bytes, or a well-formed plain
// packet or reliable frame with numbers near the ones in play), a writer draining a
// connection, a `transport` command, a full outbound queue, a lost connection, a
// resume with replay, and time passing with the sweep. After every step the
// reliable transport's invariants must hold for every player.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "base/random.hpp"
#include "lobby/connection_lifecycle.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/sweep.hpp"
#include "lobby/state.hpp"
#include "lobby/packet_relay.hpp"
#include "wire/command.hpp"

namespace {

using namespace qv;

// Reads the script; past its end every read gives zeros.
struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint16_t u16() { return std::uint16_t((byte() << 8) | byte()); }
  std::uint32_t u32() { return (std::uint32_t(u16()) << 16) | u16(); }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::vector<std::uint8_t> out(data + at, data + at + n);
    at += n;
    return out;
  }
};

struct Browser {
  ConnHandle conn = make_connection();
  lobby::Seat seat;
  std::string token;
  std::uint16_t id = 0;
  std::uint32_t next_seq = 1;  // own reliable frames
  std::uint32_t have = 0;      // relay frames held in order
};

struct Match {
  ManualClock clock;
  SeededRandom random{7};
  lobby::RelayState state{clock, random};
  std::vector<Browser> plain;     // room 0
  std::vector<Browser> reliable;  // room 1
  Browser stranger;               // seated nowhere

  lobby::Result send(Browser& b, std::string_view json) {
    auto command = wire::read_command(json);
    if (!command) std::abort();  // the script below is the harness's own
    return lobby::dispatch_command(state, b.seat, b.conn, std::move(*command));
  }
  lobby::Result run(Browser& b, wire::Command command) {
    return lobby::dispatch_command(state, b.seat, b.conn, std::move(command));
  }

  static std::string ids() { return R"("engine":")" + std::string(64, 'e') + R"(","data":")" + std::string(64, 'd') + "\""; }

  void start_room(std::vector<Browser>& room, int players, bool negotiate) {
    room.resize(std::size_t(players));
    const std::string settings =
        R"({"map":"scm01ea","mapHash":")" + std::string(64, 'c') +
        R"(","gameSpeed":3,"credits":5000,"units":3,"bases":true,"crates":false,"tiberium":true})";
    if (send(room[0], R"({"type":"create","protocol":1,"game":"td",)" + ids() +
                          R"(,"name":"Host","settings":)" + settings + "}"))
      std::abort();
    const std::string code = room[0].seat->room;
    for (int i = 1; i < players; ++i) {
      if (send(room[std::size_t(i)], R"({"type":"join","protocol":1,"room":")" + code + R"(","game":"td",)" + ids() +
                                         R"(,"name":"P)" + std::to_string(i) + "\"}"))
        std::abort();
    }
    for (auto& b : room) {
      if (negotiate && send(b, R"({"type":"transport","received":0,"replay":false,"probe":1})")) std::abort();
      if (send(b, R"({"type":"ready","ready":true,"map_hash":")" + std::string(64, 'c') + "\"}")) std::abort();
      b.id = b.seat->player;
      b.token = state.rooms.at(code).players.at(b.id).resume_token;
    }
    if (send(room[0], R"({"type":"start"})")) std::abort();
    if (state.rooms.at(code).phase != lobby::Phase::playing) std::abort();
    for (auto& b : room) drain(b);
  }

  Match() {
    start_room(plain, 3, false);
    start_room(reliable, 4, true);
  }

  // The connection's writer: everything waiting leaves the queue; reliable frames
  // held in order advance what the browser will acknowledge.
  void drain(Browser& b) {
    std::vector<Message> out;
    b.conn->take_all(out);
    for (const auto& m : out) {
      if (m.kind != MessageKind::binary || !m.data || m.data->size() < 11 || (*m.data)[0] != 2) continue;
      const auto* p = reinterpret_cast<const std::uint8_t*>(m.data->data());
      const std::uint32_t number = (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[4]) << 16) |
                                   (std::uint32_t(p[5]) << 8) | p[6];
      if (number == b.have + 1) b.have = number;
    }
  }

  Browser& pick(Script& s) {
    const std::uint8_t k = s.byte();
    auto& room = (k & 1) ? reliable : plain;
    const std::size_t i = (k >> 1) % (room.size() + 1);
    return i == room.size() ? stranger : room[i];
  }

  std::vector<std::uint8_t> envelope(Script& s, Browser& from) {
    const std::uint8_t shape = s.byte();
    const bool reliable_kind = shape & 1;
    std::vector<std::uint8_t> b{std::uint8_t(reliable_kind ? 2 : 1)};
    static constexpr std::uint16_t recipients[] = {0xFFFF, 1, 2, 3, 4, 5, 0, 0x1234};
    const std::uint16_t to = recipients[(shape >> 1) % 8];
    b.push_back(std::uint8_t(to >> 8));
    b.push_back(std::uint8_t(to));
    if (reliable_kind) {
      const int delta = int((shape >> 4) % 5) - 2;  // -2 .. 2 around the next number
      const std::uint32_t seq = from.next_seq + std::uint32_t(delta);
      const std::uint32_t ack = (shape & 0x80) ? from.have + (s.byte() % 3) : from.have;
      for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(seq >> shift));
      for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(ack >> shift));
      if (delta == 0) ++from.next_seq;
    }
    const std::size_t payload = 1 + s.byte() % 64;
    for (std::size_t i = 0; i < payload; ++i) b.push_back(std::uint8_t(i));
    return b;
  }

  void step(Script& s) {
    const std::uint8_t op = s.byte() % 12;
    Browser& b = pick(s);
    switch (op) {
      case 0:
      case 1: {  // any bytes at all
        auto bytes = s.bytes(s.u16() % 2100);
        lobby::handle_binary(state, b.seat, b.conn, bytes);
        break;
      }
      case 2:
      case 3:
      case 4: {  // a well-formed envelope
        auto bytes = envelope(s, b);
        lobby::handle_binary(state, b.seat, b.conn, bytes);
        break;
      }
      case 5:
      case 6:
        drain(b);
        break;
      case 7: {  // transport, usually with what the browser holds
        const std::uint8_t how = s.byte();
        wire::cmd::Transport t;
        t.received = (how & 1) ? s.u32() : b.have - std::uint32_t((how >> 1) & 1);
        t.replay = how & 4;
        t.probe = how;
        run(b, t);
        break;
      }
      case 8:  // the writer is stuck: the queue fills up
        while (b.conn->push(Message::text(make_payload("x")))) {
        }
        break;
      case 9: {  // the socket ends; the browser comes back on a new connection
        lobby::connection_ended(state, b.conn);
        b.conn->close();
        b.conn = make_connection();
        const auto room = b.seat ? b.seat->room : std::string();
        b.seat.reset();
        if (room.empty() || !state.rooms.contains(room) || (s.byte() & 1)) break;
        wire::cmd::Resume r;
        r.room = room;
        r.peer = b.id;
        r.token = b.token;
        r.match_id = state.rooms.at(room).match_id;
        if (run(b, r)) break;
        wire::cmd::Transport t;
        t.received = b.have;
        t.replay = true;
        t.probe = 9;
        run(b, t);
        break;
      }
      case 10:  // time passes; the sweep runs
        clock.advance(std::chrono::milliseconds(250) * s.byte());
        lobby::run_sweep(state);
        break;
      default: {  // a control message of any form from this browser
        const auto text = s.bytes(s.byte());
        if (auto command = wire::read_command(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())))
          run(b, std::move(*command));
        break;
      }
    }
  }

  // What the reliable transport promises about every player, whatever happened.
  void check() const {
    for (const auto& [code, room] : state.rooms) {
      for (const auto& [id, p] : room.players) {
        const auto& t = p.transport;
        if (!(t.acknowledged <= t.transmitted && t.transmitted <= t.last_assigned)) std::abort();
        if (t.replay.size() > 512) std::abort();
        std::uint32_t expect = t.acknowledged + 1;
        for (const auto& [number, frame] : t.replay) {
          if (number != expect++ || !frame || frame->size() < 12) std::abort();
        }
        if (!t.replay.empty() && t.replay.back().first != t.last_assigned) std::abort();
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Match match;
  Script script{data, size};
  for (int steps = 0; !script.done() && steps < 4096; ++steps) {
    match.step(script);
    match.check();
  }
  return 0;
}
