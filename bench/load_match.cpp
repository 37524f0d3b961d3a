// Load generator for running matches over real WebSocket connections.
//
// Starts the relay binary on a free loopback port (or uses one already running),
// fills it with rooms of players in running matches, and lets every player send
// 100-byte packets to everybody else at a fixed rate. Each payload carries its send
// time, so every receiver measures the relay latency of every packet it gets.
// Reports relayed packets per second, latency percentiles and the relay's CPU time
// per relayed packet, for plain packets and for the reliable transport.
//
//   load_match --relay build/release/quorvantis-relay [--mode plain|reliable|both]
//              [--rooms 64] [--players 6] [--rate 20] [--seconds 10] [--warmup 2]
//              [--threads 2]
//   load_match --port 8080 --pid 1234 ...      (a relay that is already running)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using net::use_awaitable;

namespace {

// Sent as the Origin header of every handshake and, for a relay started here, passed as its only
// allowed origin, so the two always agree.
constexpr const char* kOrigin = "http://load.invalid";
// Bytes after the header. The first 8 carry the sender's steady-clock time, which the receiver
// subtracts from its own.
constexpr std::size_t kPayload = 100;
// Written big-endian into bytes 1 and 2 of every packet as the destination.
constexpr std::uint16_t kEveryone = 0xFFFF;

// Filled by parse. Either `relay` is given and each run starts its own process, or `port` and
// `pid` name one already running.
struct Options {
  std::string relay;  // binary to start
  unsigned short port = 0;  // relay already running
  pid_t pid = 0;            // its process, for CPU time
  std::string mode = "both";
  int rooms = 64;
  int players = 6;
  // Per player. With 64 rooms of 6 at 20/s, 384 players send 7680 packets a second, and each
  // packet goes to the 5 others, so 38400 deliveries a second are expected.
  double rate = 20;  // packets per second per player
  double seconds = 10;
  double warmup = 2;
  int threads = 2;
};

// ---- shared counters --------------------------------------------------------

struct Stats {
  // Counting only happens while `measuring` is true, which leaves out the warm-up and the
  // shut-down. `stopping` tells the loops that sockets are being closed on purpose.
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> delivered{0};
  // Text messages whose raw text contains an error type. They are matched as substrings, not
  // parsed.
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> gaps{0};
  std::atomic<std::uint64_t> holes{0};  // reliable frames out of order at a receiver
  std::atomic<std::uint64_t> failed_connections{0};
  std::atomic<std::uint64_t> closed_by_relay{0};  // sockets the relay ended during the run
  std::mutex latency_mutex;
  std::vector<std::int64_t> latencies_ns;
};

// Sender and receiver run in this one process on the same steady clock, so a received time minus
// an embedded time is the time spent through the relay and the sockets.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Big-endian: 0xFFFF gives FF FF.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
// Big-endian: 0x01020304 gives 01 02 03 04. get32 below reverses it.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// ---- one player -------------------------------------------------------------

using Socket = ws::stream<beast::tcp_stream>;

// Each socket sits on its own strand, so this player's read and send coroutines never run at the
// same moment even with several io threads. That lets them share `have` without a lock.
struct Player : std::enable_shared_from_this<Player> {
  explicit Player(net::any_io_executor ex) : socket(net::make_strand(ex)) {}

  Socket socket;
  beast::flat_buffer buffer;
  std::uint16_t id = 0;
  // Numbering starts at 1, so the first reliable frame sent is number 1.
  std::uint32_t next_seq = 1;   // own frames
  // The highest frame number received without a break. send_loop sends it back as the
  // acknowledgement.
  std::uint32_t have = 0;       // relay -> browser frames held in order
  std::vector<std::int64_t> latencies;  // merged at the end

  net::awaitable<void> connect(unsigned short port) {
    auto& layer = beast::get_lowest_layer(socket);
    // The ten-second limit covers only the TCP connect. After that the WebSocket timeout set below
    // governs.
    layer.expires_after(std::chrono::seconds(10));
    co_await layer.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), use_awaitable);
    layer.expires_never();
    // Browsers send small messages without waiting for acknowledgements; so do we.
    layer.socket().set_option(tcp::no_delay(true));
    socket.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.set("Origin", kOrigin); }));
    socket.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
    co_await socket.async_handshake("127.0.0.1", "/rooms", use_awaitable);
    // Set-up commands go out as text. send_loop switches the stream to binary for the run.
    socket.binary(false);
  }

  net::awaitable<void> send_text(const std::string& text) {
    socket.text(true);
    co_await socket.async_write(net::buffer(text), use_awaitable);
  }

  // Reads until an event of `type` arrives; other messages are skipped.
  net::awaitable<boost::json::object> wait_event(std::string_view type) {
    for (;;) {
      // Without clearing, a read appends to what the previous read left in the buffer.
      buffer.clear();
      co_await socket.async_read(buffer, use_awaitable);
      // Binary messages that arrive during set-up are skipped.
      if (!socket.got_text()) continue;
      // Malformed JSON or a non-object throws, and the exception reaches set_up_room, which counts
      // the room as failed.
      auto value = boost::json::parse(beast::buffers_to_string(buffer.data()));
      auto& obj = value.as_object();
      if (obj.at("type").as_string() == type) co_return obj;
      // An error event ends the wait at once instead of reading until the socket times out.
      if (obj.at("type").as_string() == "error")
        throw std::runtime_error("relay error: " + std::string(obj.at("message").as_string()));
    }
  }

  // Receives until the run ends, measuring every packet's time through the relay.
  net::awaitable<void> read_loop(Stats& stats, bool reliable) {
    // Reliable header: kind byte, two destination bytes, a 4-byte frame number at offset 3 and a
    // 4-byte acknowledgement at offset 7. A plain header is the first 3 only.
    const std::size_t header = reliable ? 11 : 3;
    try {
      for (;;) {
        buffer.clear();
        co_await socket.async_read(buffer, use_awaitable);
        const auto now = now_ns();
        auto data = buffer.data();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        const std::size_t n = data.size();
        if (!socket.got_text()) {
          // A message too short to hold the header and the timestamp is ignored entirely.
          if (n < header + 8) continue;
          if (reliable) {
            const std::uint32_t number = get32(p + 3);
            // Only the next number advances `have`. With have 4, frame 6 is a hole and have stays
            // 4. Every later frame then counts as a hole until frame 5 arrives.
            if (number == have + 1) {
              have = number;
            } else {
              stats.holes.fetch_add(1, std::memory_order_relaxed);
            }
          }
          if (stats.measuring.load(std::memory_order_relaxed)) {
            std::int64_t sent_at;
            // memcpy because the timestamp sits at offset 3 or 11, which is unaligned. Native byte
            // order on both ends is fine within one process.
            std::memcpy(&sent_at, p + header, sizeof sent_at);
            latencies.push_back(now - sent_at);
            stats.delivered.fetch_add(1, std::memory_order_relaxed);
          }
          continue;
        }
        std::string_view text(reinterpret_cast<const char*>(p), n);
        // During the run, text messages are only scanned for the two event types.
        if (text.find("\"type\":\"error\"") != std::string_view::npos) stats.errors.fetch_add(1);
        if (text.find("\"type\":\"transport_gap\"") != std::string_view::npos) stats.gaps.fetch_add(1);
      }
    } catch (const std::exception&) {
      // The run ends by closing the sockets; anything earlier was the relay's doing
      // (a receiver it judged too slow, or a write that timed out).
      if (!stats.stopping.load()) stats.closed_by_relay.fetch_add(1);
    }
  }

  // Sends one packet to everybody else every 1/rate seconds on a fixed schedule.
  net::awaitable<void> send_loop(Stats& stats, bool reliable, double rate, Clock::time_point start) {
    const std::size_t header = reliable ? 11 : 3;
    std::vector<std::uint8_t> packet(header + kPayload, 0x5A);
    // The packet is built once. Per send, only the number, the acknowledgement and the timestamp
    // change.
    packet[0] = reliable ? 2 : 1;
    put16(packet.data() + 1, kEveryone);
    // At 20 per second the period is 50 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    net::steady_timer timer(socket.get_executor());
    // Deadlines advance from `start` by whole periods, not from the time of the last write. A send
    // that falls behind finds its next deadline already past, and the timer fires at once until
    // the schedule is caught up.
    auto due = start;
    socket.binary(true);
    try {
      while (!stats.stopping.load(std::memory_order_relaxed)) {
        timer.expires_at(due);
        co_await timer.async_wait(use_awaitable);
        due += period;
        if (reliable) {
          put32(packet.data() + 3, next_seq++);
          put32(packet.data() + 7, have);  // acknowledges everything held so far
        }
        const std::int64_t t = now_ns();
        std::memcpy(packet.data() + header, &t, sizeof t);
        // The write is awaited, so a socket that backs up delays this player's later packets
        // rather than queueing them.
        co_await socket.async_write(net::buffer(packet), use_awaitable);
        // Packets sent outside the measuring window go out but are not counted.
        if (stats.measuring.load(std::memory_order_relaxed)) stats.sent.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (const std::exception&) {
    }
  }
};

// ---- one room ---------------------------------------------------------------

std::string create_text(const std::string& name) {
  // Engine, data and mapHash are filler that join_text and the ready command repeat exactly, so
  // every player matches the host. The name is spliced in unescaped, and the names used here
  // contain nothing to escape.
  return R"({"type":"create","protocol":1,"game":"td","engine":")" + std::string(64, 'a') + R"(","data":")" +
         std::string(64, 'b') + R"(","name":")" + name +
         R"(","settings":{"map":"scm01ea","mapHash":")" + std::string(64, 'c') +
         R"(","gameSpeed":3,"credits":5000,"units":3,"bases":true,"crates":false,"tiberium":true}})";
}
std::string join_text(const std::string& room, const std::string& name) {
  return R"({"type":"join","protocol":1,"room":")" + room + R"(","game":"td","engine":")" + std::string(64, 'a') +
         R"(","data":")" + std::string(64, 'b') + R"(","name":")" + name + "\"}";
}

// Seats every player in one room, negotiates if asked and starts the match.
net::awaitable<void> set_up_room(std::vector<std::shared_ptr<Player>> room, unsigned short port, bool reliable,
                                 int index, std::atomic<int>& ready, Stats& stats) {
  // Any failure is logged and counted. `ready` is incremented either way, so run_mode learns of
  // the failure without waiting out its deadline.
  try {
    for (auto& p : room) co_await p->connect(port);
    co_await room[0]->send_text(create_text("Host" + std::to_string(index)));
    auto joined = co_await room[0]->wait_event("joined");
    // The joined event carries the room code that the other players join with, and each player's
    // own peer id.
    const std::string code(joined.at("room").as_string());
    room[0]->id = std::uint16_t(joined.at("peer").to_number<int>());
    for (std::size_t i = 1; i < room.size(); ++i) {
      co_await room[i]->send_text(join_text(code, "P" + std::to_string(index) + "x" + std::to_string(i)));
      auto j = co_await room[i]->wait_event("joined");
      room[i]->id = std::uint16_t(j.at("peer").to_number<int>());
    }
    for (auto& p : room) {
      if (reliable) {
        // In reliable mode each player opens the transport and waits for its acknowledgement
        // before declaring itself ready.
        co_await p->send_text(R"({"type":"transport","received":0,"replay":false,"probe":1})");
        co_await p->wait_event("transport_ack");
      }
      // The hash repeats create's mapHash, the same 64 'c' characters.
      co_await p->send_text(R"({"type":"ready","ready":true,"map_hash":")" + std::string(64, 'c') + "\"}");
    }
    // The host starts once its room shows everybody ready.
    for (;;) {
      // Earlier room broadcasts, sent while players were still joining or readying, are read and
      // skipped.
      auto r = co_await room[0]->wait_event("room");
      const auto& players = r.at("players").as_array();
      if (players.size() == room.size() &&
          std::all_of(players.begin(), players.end(), [](const auto& p) { return p.at("ready").as_bool(); }))
        break;
    }
    co_await room[0]->send_text(R"({"type":"start"})");
    for (auto& p : room) {
      auto start = co_await p->wait_event("start");
      // The start event must name transport 2 for reliable and 1 for plain. Anything else fails
      // the room.
      if (start.at("transport").to_number<int>() != (reliable ? 2 : 1)) throw std::runtime_error("wrong transport");
    }
  } catch (const std::exception& e) {
    std::cerr << "room " << index << ": " << e.what() << "\n";
    stats.failed_connections.fetch_add(1);
  }
  ready.fetch_add(1);
}

// ---- the relay process ------------------------------------------------------

unsigned short free_port() {
  net::io_context io;
  // Binding port 0 lets the system choose a free port. The acceptor closes on return, freeing the
  // port for the relay.
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A successful TCP connect means the relay is listening.
bool port_open(unsigned short port) {
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

pid_t start_relay(const std::string& binary, unsigned short port) {
  const pid_t pid = fork();
  // The child gets only these three variables. If execve returns, it failed, and _exit ends the
  // child without running the parent's exit handlers.
  if (pid == 0) {
    std::string bind = "QUORVANTIS_BIND=127.0.0.1:" + std::to_string(port);
    std::string origins = std::string("QUORVANTIS_ORIGINS=") + kOrigin;
    std::string path = "PATH=/usr/bin:/bin";
    char* env[] = {bind.data(), origins.data(), path.data(), nullptr};
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    execve(binary.c_str(), argv, env);
    _exit(127);
  }
  // Ready once the port accepts; bounded, never a fixed sleep.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  // Polls every 20 ms for up to 15 s. It stops early if waitpid reports that the child has already
  // exited.
  while (Clock::now() < deadline) {
    if (port_open(port)) return pid;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("relay did not start listening");
}

// utime + stime of a process in seconds.
double cpu_seconds(pid_t pid) {
  // In /proc/PID/stat the second field is the command name in parentheses, which may contain
  // spaces. Parsing therefore starts after the last ')'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " leaves field 3 as the first token, hence the counter starting at 3.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are utime and stime in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks to seconds: 250 ticks at 100 ticks per second is 2.5 s.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() { return cpu_seconds(getpid()); }

// ---- one run ----------------------------------------------------------------

void run_mode(const Options& o, bool reliable) {
  pid_t pid = o.pid;
  unsigned short port = o.port;
  // Without a port, each run starts a fresh relay on a fresh port. Plain and reliable runs then
  // never share a process.
  const bool own_relay = port == 0;
  if (own_relay) {
    port = free_port();
    pid = start_relay(o.relay, port);
  }

  Stats stats;
  net::io_context io(o.threads);
  std::vector<std::vector<std::shared_ptr<Player>>> rooms(o.rooms);
  for (auto& room : rooms)
    for (int i = 0; i < o.players; ++i) room.push_back(std::make_shared<Player>(io.get_executor()));

  std::atomic<int> ready{0};
  // Each room's set-up runs as its own coroutine, so the rooms are filled concurrently.
  for (int r = 0; r < o.rooms; ++r)
    net::co_spawn(rooms[r][0]->socket.get_executor(), set_up_room(rooms[r], port, reliable, r, ready, stats),
                  net::detached);
  // Keeps io.run from returning in any gap with no pending work. It is released only once the
  // sockets are closed.
  auto guard = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) threads.emplace_back([&] { io.run(); });
  const auto setup_deadline = Clock::now() + std::chrono::seconds(60);
  while (ready.load() < o.rooms && Clock::now() < setup_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ready.load() < o.rooms || stats.failed_connections.load() > 0) {
    std::cerr << "set-up failed: " << ready.load() << " of " << o.rooms << " rooms\n";
    std::exit(1);
  }

  // Spread the senders over one period so they do not all fire at once.
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  std::size_t k = 0;
  const std::size_t total = std::size_t(o.rooms) * std::size_t(o.players);
  for (auto& room : rooms) {
    for (auto& p : room) {
      // Player k starts k/total of a period late. With 384 players at 20/s, starts are about 130
      // us apart, spread evenly over the 50 ms period.
      const auto offset = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(double(k++) / double(total) / o.rate));
      // Reader and sender use the player's strand executor, which keeps them serialised.
      net::co_spawn(p->socket.get_executor(), p->read_loop(stats, reliable), net::detached);
      net::co_spawn(p->socket.get_executor(), p->send_loop(stats, reliable, o.rate, start + offset), net::detached);
    }
  }

  // The warm-up counts from `start`, so the first packets and their latencies stay out of the
  // figures.
  std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup)));
  // CPU readings taken around the measuring window. Only their differences are used.
  const double relay_cpu0 = cpu_seconds(pid), own_cpu0 = own_cpu_seconds();
  const auto t0 = Clock::now();
  stats.measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stats.measuring = false;
  const auto t1 = Clock::now();
  const double relay_cpu = cpu_seconds(pid) - relay_cpu0, own_cpu = own_cpu_seconds() - own_cpu0;

  // Set before the sockets close, so the readers' resulting exceptions are not counted as closed
  // by the relay.
  stats.stopping = true;
  for (auto& room : rooms)
    for (auto& p : room)
      net::post(p->socket.get_executor(), [p] { beast::get_lowest_layer(p->socket).close(); });
  // Once the guard is dropped and the loops end, io.run returns and the threads can be joined.
  guard.reset();
  for (auto& t : threads) t.join();

  // The threads have been joined, so every player's latencies can be merged without a lock.
  std::vector<std::int64_t> lat;
  for (auto& room : rooms)
    for (auto& p : room) lat.insert(lat.end(), p->latencies.begin(), p->latencies.end());
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) -> double {
    if (lat.empty()) return 0;
    // Index q times the count, clamped to the last sample: 1000 samples give index 500 for p50 and
    // 990 for p99.
    return double(lat[std::min(lat.size() - 1, std::size_t(q * double(lat.size())))]) / 1000.0;
  };
  // Rates divide by the measured window, not by the requested seconds.
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double delivered = double(stats.delivered.load());
  const double sent = double(stats.sent.load());

  std::printf("mode=%s rooms=%d players=%d rate=%.0f/s/player window=%.1fs\n", reliable ? "reliable" : "plain",
              o.rooms, o.players, o.rate, secs);
  std::printf("  packets in:       %10.0f /s (sent by players)\n", sent / secs);
  std::printf("  packets relayed:  %10.0f /s (delivered to receivers)\n", delivered / secs);
  std::printf("  latency us:       p50 %.0f  p99 %.0f  max %.0f  (%zu samples)\n", pct(0.50), pct(0.99),
              lat.empty() ? 0.0 : double(lat.back()) / 1000.0, lat.size());
  // With 38400 deliveries a second and 0.5 s of relay CPU per second, that is 50% of one core and
  // about 13 us per relayed packet.
  std::printf("  relay CPU:        %.1f%% of one core, %.2f us per relayed packet, %.2f us per packet in\n",
              100.0 * relay_cpu / secs, delivered > 0 ? 1e6 * relay_cpu / delivered : 0.0,
              sent > 0 ? 1e6 * relay_cpu / sent : 0.0);
  std::printf("  load generator CPU: %.1f%% of one core\n", 100.0 * own_cpu / secs);
  std::printf("  errors=%llu gaps=%llu holes=%llu connections ended by the relay=%llu\n",
              (unsigned long long)stats.errors.load(), (unsigned long long)stats.gaps.load(),
              (unsigned long long)stats.holes.load(), (unsigned long long)stats.closed_by_relay.load());
  std::fflush(stdout);

  if (own_relay) {
    // SIGTERM, then waitpid to reap the child before the next run starts its own relay.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument as this option's value, advancing `i` past it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--relay") o.relay = value();
    else if (a == "--port") o.port = static_cast<unsigned short>(std::stoi(value()));
    else if (a == "--pid") o.pid = static_cast<pid_t>(std::stoi(value()));
    else if (a == "--mode") o.mode = value();
    else if (a == "--rooms") o.rooms = std::stoi(value());
    else if (a == "--players") o.players = std::stoi(value());
    else if (a == "--rate") o.rate = std::stod(value());
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--warmup") o.warmup = std::stod(value());
    else if (a == "--threads") o.threads = std::stoi(value());
    else throw std::runtime_error("unknown option " + a);
  }
  // One of the two ways of finding a relay is required.
  if (o.relay.empty() && o.port == 0) throw std::runtime_error("give --relay BINARY or --port PORT --pid PID");
  if (o.mode != "plain" && o.mode != "reliable" && o.mode != "both") throw std::runtime_error("bad --mode");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Ignoring SIGPIPE makes a write to a socket the relay has closed return an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    // "both" runs plain first, then reliable.
    if (o.mode != "reliable") run_mode(o, false);
    if (o.mode != "plain") run_mode(o, true);
  } catch (const std::exception& e) {
    std::cerr << "load_match: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
