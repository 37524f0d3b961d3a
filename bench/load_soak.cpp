// Soak run of the match load: rooms of players in running matches over real
// WebSocket connections, for an hour by default, with churn. Every room lives a
// random while, then one player leaves with `leave`, one loses its socket without a
// word (its seat waits out the reconnect window and the sweep removes it), the
// rest leave, and a new room with new connections takes its place. Half the rooms
// play plain packets, half the reliable transport.
//
// Every --sample seconds it prints the relay's resident memory and open file
// descriptors, with the rooms and packets so far; at the end it prints the first
// and last samples and one taken after every room has gone and the sweep has run,
// so a leak shows as a curve that keeps rising. Error events are counted: the run
// causes none on purpose.
//
//   load_soak --relay build/release/quorvantis-relay [--seconds 3600] [--rooms 12]
//             [--players 4] [--rate 10] [--life 20-60] [--sample 30]
//   load_soak --port 8080 --pid 1234 ...        (a relay that is already running)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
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

constexpr const char* kOrigin = "http://load.invalid";
constexpr std::uint16_t kEveryone = 0xFFFF;

struct Options {
  std::string relay;
  unsigned short port = 0;
  pid_t pid = 0;
  double seconds = 3600;
  int rooms = 12;
  int players = 4;
  double rate = 10;  // packets per second per player
  double life_min = 20, life_max = 60;
  double sample = 30;
};

// One io_context thread runs every coroutine, so these need no locking.
struct Totals {
  std::uint64_t rooms_started = 0;
  std::uint64_t rooms_finished = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t errors = 0;           // error events, none expected
  std::uint64_t gaps = 0;             // transport_gap (a receiver's buffer was full)
  std::uint64_t setup_failures = 0;
  std::uint64_t dropped_by_relay = 0; // sockets the relay closed on a live player
  bool stopping = false;
};

// ---- the relay's resources -------------------------------------------------

struct Sample {
  double t = 0;
  long rss_kb = 0;
  // Heap and stacks only: without swap it never shrinks under memory pressure the
  // way the mapped code in VmRSS does, so it is the figure a leak moves.
  long anon_kb = 0;
  long fds = 0;
};

Sample sample_process(pid_t pid, double t) {
  Sample s{t, 0, 0, 0};
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> s.rss_kb;
    if (key == "RssAnon:") status >> s.anon_kb;
    std::getline(status, key);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.fds;
  return s;
}

// ---- one player ------------------------------------------------------------

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

struct Player {
  explicit Player(net::any_io_executor ex) : socket(ex), timer(ex) {}

  ws::stream<beast::tcp_stream> socket;
  net::steady_timer timer;
  beast::flat_buffer buffer;
  std::uint16_t id = 0;
  bool reliable = false;
  std::uint32_t next_seq = 1;
  std::uint32_t have = 0;
  Clock::time_point wait_until{};
  // What the send loop is to do next: send packets, leave, or drop the socket.
  enum class Plan { play, leave, drop, quit } plan = Plan::play;
  bool done = false;   // the player has left or dropped on purpose

  net::awaitable<void> connect(unsigned short port) {
    auto& layer = beast::get_lowest_layer(socket);
    layer.expires_after(std::chrono::seconds(10));
    co_await layer.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), use_awaitable);
    layer.expires_never();
    layer.socket().set_option(tcp::no_delay(true));
    socket.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.set("Origin", kOrigin); }));
    socket.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
    co_await socket.async_handshake("127.0.0.1", "/rooms", use_awaitable);
  }

  net::awaitable<void> send_text(const std::string& text) {
    socket.text(true);
    co_await socket.async_write(net::buffer(text), use_awaitable);
  }

  net::awaitable<boost::json::object> wait_event(std::string_view type) {
    for (;;) {
      buffer.clear();
      co_await socket.async_read(buffer, use_awaitable);
      if (!socket.got_text()) continue;
      auto value = boost::json::parse(beast::buffers_to_string(buffer.data()));
      auto& obj = value.as_object();
      if (obj.at("type").as_string() == type) co_return obj;
      if (obj.at("type").as_string() == "error")
        throw std::runtime_error("relay error: " + std::string(obj.at("message").as_string()));
    }
  }

  net::awaitable<void> read_loop(Totals& totals) {
    try {
      for (;;) {
        buffer.clear();
        co_await socket.async_read(buffer, use_awaitable);
        auto data = buffer.data();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        const std::size_t n = data.size();
        if (!socket.got_text()) {
          if (reliable && n >= 11) {
            const std::uint32_t number = get32(p + 3);
            if (number == have + 1) have = number;
          }
          ++totals.packets_received;
          continue;
        }
        const std::string_view text(reinterpret_cast<const char*>(p), n);
        if (text.find("\"type\":\"error\"") != std::string_view::npos) {
          ++totals.errors;
          std::cerr << "error event: " << text << "\n";
        }
        if (text.find("\"type\":\"transport_gap\"") != std::string_view::npos) {
          // Everything from `expected` on was discarded; with "wait" a receiver's
          // buffer is full and the frames go again a little later.
          auto value = boost::json::parse(text);
          next_seq = std::uint32_t(value.at("expected").to_number<std::uint64_t>());
          if (value.at("wait").as_bool()) wait_until = Clock::now() + std::chrono::milliseconds(200);
          ++totals.gaps;
        }
      }
    } catch (const std::exception&) {
      if (!done && !totals.stopping) ++totals.dropped_by_relay;
    }
  }

  // The only writer of the socket once the match runs: packets on a fixed
  // schedule, then the `leave` or the dropped socket that the room asks for.
  net::awaitable<void> send_loop(Totals& totals, double rate) {
    std::vector<std::uint8_t> packet((reliable ? 11 : 3) + 64, 0x5A);
    packet[0] = reliable ? 2 : 1;
    put16(packet.data() + 1, kEveryone);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    try {
      for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(use_awaitable);
        if (plan == Plan::leave) {
          done = true;
          co_await send_text(R"({"type":"leave"})");
          co_await socket.async_close(ws::close_code::normal, use_awaitable);
          co_return;
        }
        if (plan == Plan::drop || plan == Plan::quit) {
          done = true;
          beast::get_lowest_layer(socket).socket().close();
          co_return;
        }
        if (Clock::now() < wait_until) continue;
        if (reliable) {
          put32(packet.data() + 3, next_seq++);
          put32(packet.data() + 7, have);
        }
        socket.binary(true);
        co_await socket.async_write(net::buffer(packet), use_awaitable);
        ++totals.packets_sent;
      }
    } catch (const std::exception&) {
    }
  }
};

// Each loop holds its player: a room moves on to its next generation while the
// sockets of the last one are still closing.
net::awaitable<void> keep_reading(std::shared_ptr<Player> p, Totals& totals) { co_await p->read_loop(totals); }
net::awaitable<void> keep_sending(std::shared_ptr<Player> p, Totals& totals, double rate) {
  co_await p->send_loop(totals, rate);
}

std::string create_text(const std::string& name) {
  return R"({"type":"create","protocol":1,"game":"td","engine":")" + std::string(64, 'a') + R"(","data":")" +
         std::string(64, 'b') + R"(","name":")" + name +
         R"(","settings":{"map":"scm01ea","mapHash":")" + std::string(64, 'c') +
         R"(","gameSpeed":3,"credits":5000,"units":3,"bases":true,"crates":false,"tiberium":true}})";
}
std::string join_text(const std::string& room, const std::string& name) {
  return R"({"type":"join","protocol":1,"room":")" + room + R"(","game":"td","engine":")" + std::string(64, 'a') +
         R"(","data":")" + std::string(64, 'b') + R"(","name":")" + name + "\"}";
}

net::awaitable<void> pause(double seconds) {
  net::steady_timer t(co_await net::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  co_await t.async_wait(use_awaitable);
}

// ---- one room slot: rooms one after the other ------------------------------

net::awaitable<void> room_slot(int slot, const Options& o, unsigned short port, Totals& totals,
                               Clock::time_point end) {
  auto ex = co_await net::this_coro::executor;
  std::mt19937 rng(std::uint32_t(slot) * 7919u + 1);
  std::uniform_real_distribution<double> life(o.life_min, o.life_max);
  // Slots start spread out, so rooms do not all end at once.
  co_await pause(o.life_min * double(slot) / double(o.rooms));
  for (int generation = 0; Clock::now() < end && !totals.stopping; ++generation) {
    const bool reliable = (slot + generation) % 2 == 1;
    std::vector<std::shared_ptr<Player>> room;
    for (int i = 0; i < o.players; ++i) {
      room.push_back(std::make_shared<Player>(ex));
      room.back()->reliable = reliable;
    }
    bool set_up = false;
    try {
      for (auto& p : room) co_await p->connect(port);
      const std::string tag = std::to_string(slot) + "g" + std::to_string(generation);
      co_await room[0]->send_text(create_text("Host" + tag));
      auto joined = co_await room[0]->wait_event("joined");
      const std::string code(joined.at("room").as_string());
      room[0]->id = std::uint16_t(joined.at("peer").to_number<int>());
      for (std::size_t i = 1; i < room.size(); ++i) {
        co_await room[i]->send_text(join_text(code, "P" + tag + "x" + std::to_string(i)));
        room[i]->id = std::uint16_t((co_await room[i]->wait_event("joined")).at("peer").to_number<int>());
      }
      for (auto& p : room) {
        if (reliable) {
          co_await p->send_text(R"({"type":"transport","received":0,"replay":false,"probe":1})");
          co_await p->wait_event("transport_ack");
        }
        co_await p->send_text(R"({"type":"ready","ready":true,"map_hash":")" + std::string(64, 'c') + "\"}");
      }
      for (;;) {
        auto r = co_await room[0]->wait_event("room");
        const auto& players = r.at("players").as_array();
        bool all_ready = players.size() == room.size();
        for (const auto& p : players) all_ready = all_ready && p.at("ready").as_bool();
        if (all_ready) break;
      }
      co_await room[0]->send_text(R"({"type":"start"})");
      for (auto& p : room) co_await p->wait_event("start");
      set_up = true;
    } catch (const std::exception& e) {
      std::cerr << "room " << slot << ": " << e.what() << "\n";
      ++totals.setup_failures;
      for (auto& p : room) {
        boost::system::error_code ec;
        beast::get_lowest_layer(p->socket).socket().close(ec);
      }
    }
    if (!set_up) {
      co_await pause(1);
      continue;
    }
    ++totals.rooms_started;
    for (auto& p : room) {
      net::co_spawn(ex, keep_reading(p, totals), net::detached);
      net::co_spawn(ex, keep_sending(p, totals, o.rate), net::detached);
    }
    co_await pause(life(rng));
    // Churn: one leaves with a word, one loses its socket, then the rest leave.
    room[1]->plan = Player::Plan::leave;
    co_await pause(3);
    room[2 % room.size()]->plan = Player::Plan::drop;
    co_await pause(3);
    for (auto& p : room)
      if (p->plan == Player::Plan::play) p->plan = Player::Plan::leave;
    co_await pause(1);
    ++totals.rooms_finished;
  }
}

// ---- the relay process -----------------------------------------------------

unsigned short free_port() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool port_open(unsigned short port) {
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

pid_t start_relay(const std::string& binary, unsigned short port) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::string bind = "QUORVANTIS_BIND=127.0.0.1:" + std::to_string(port);
    std::string origins = std::string("QUORVANTIS_ORIGINS=") + kOrigin;
    std::string path = "PATH=/usr/bin:/bin";
    // Sanitizer settings pass through, so a sanitised relay can be soaked too.
    std::vector<std::string> env = {bind, origins, path};
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (port_open(port)) return pid;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("relay did not start listening");
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--relay") o.relay = value();
    else if (a == "--port") o.port = static_cast<unsigned short>(std::stoi(value()));
    else if (a == "--pid") o.pid = static_cast<pid_t>(std::stoi(value()));
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--rooms") o.rooms = std::stoi(value());
    else if (a == "--players") o.players = std::stoi(value());
    else if (a == "--rate") o.rate = std::stod(value());
    else if (a == "--sample") o.sample = std::stod(value());
    else if (a == "--life") {
      const std::string v = value();
      const auto dash = v.find('-');
      o.life_min = std::stod(v.substr(0, dash));
      o.life_max = dash == std::string::npos ? o.life_min : std::stod(v.substr(dash + 1));
    } else throw std::runtime_error("unknown option " + a);
  }
  if (o.relay.empty() && (o.port == 0 || o.pid == 0)) throw std::runtime_error("give --relay BINARY or --port PORT --pid PID");
  if (o.players < 3) throw std::runtime_error("--players must be at least 3 (one leaves, one drops)");
  return o;
}

void print_sample(const Sample& s, const Totals& t) {
  std::printf("t=%7.0fs rss=%7ld kB anon=%7ld kB fds=%5ld rooms started=%llu finished=%llu packets sent=%llu received=%llu "
              "errors=%llu gaps=%llu dropped=%llu\n",
              s.t, s.rss_kb, s.anon_kb, s.fds, (unsigned long long)t.rooms_started, (unsigned long long)t.rooms_finished,
              (unsigned long long)t.packets_sent, (unsigned long long)t.packets_received,
              (unsigned long long)t.errors, (unsigned long long)t.gaps, (unsigned long long)t.dropped_by_relay);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    pid_t pid = o.pid;
    unsigned short port = o.port;
    const bool own_relay = port == 0;
    if (own_relay) {
      port = free_port();
      pid = start_relay(o.relay, port);
    }
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };

    Totals totals;
    net::io_context io(1);
    std::vector<Sample> samples;
    samples.push_back(sample_process(pid, 0));
    print_sample(samples.back(), totals);
    // Every slot ends after its last room once `end` has passed; a socket that
    // never finishes its close does not hold the run more than a minute longer.
    net::steady_timer guard(io);
    guard.expires_at(end + std::chrono::seconds(60 + int(o.life_max)));
    guard.async_wait([&](boost::system::error_code ec) {
      if (!ec) io.stop();
    });
    int slots_left = o.rooms;
    for (int slot = 0; slot < o.rooms; ++slot)
      net::co_spawn(io, room_slot(slot, o, port, totals, end), [&](std::exception_ptr) {
        if (--slots_left == 0) guard.cancel();
      });
    // Samples are taken on the same thread, between handlers.
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      while (Clock::now() < end) {
        co_await pause(o.sample);
        samples.push_back(sample_process(pid, elapsed()));
        print_sample(samples.back(), totals);
      }
    }, net::detached);
    io.run();

    // Every room is gone; what stays is the seats waiting out their window. After
    // the window and a sweep the relay should be back near where it began.
    totals.stopping = true;
    std::this_thread::sleep_for(std::chrono::seconds(27));
    samples.push_back(sample_process(pid, elapsed()));
    std::printf("after every room ended and the reconnect window passed:\n");
    print_sample(samples.back(), totals);
    const Sample& first = samples.front();
    Sample peak = first;
    for (const auto& s : samples) {
      peak.rss_kb = std::max(peak.rss_kb, s.rss_kb);
      peak.anon_kb = std::max(peak.anon_kb, s.anon_kb);
      peak.fds = std::max(peak.fds, s.fds);
    }
    // The first sample after the warm-up (all slots busy) against the last one
    // taken under load: the curve a leak would bend.
    const Sample& loaded = samples.size() > 2 ? samples[1] : first;
    const Sample& last_loaded = samples.size() > 2 ? samples[samples.size() - 2] : samples.back();
    std::printf("summary: %.0f s, rooms started %llu, finished %llu, set-up failures %llu, error events %llu\n",
                o.seconds, (unsigned long long)totals.rooms_started, (unsigned long long)totals.rooms_finished,
                (unsigned long long)totals.setup_failures, (unsigned long long)totals.errors);
    std::printf("  rss kB: idle start %ld, first loaded %ld, last loaded %ld, peak %ld, after drain %ld\n",
                first.rss_kb, loaded.rss_kb, last_loaded.rss_kb, peak.rss_kb, samples.back().rss_kb);
    std::printf("  anon kB: idle start %ld, first loaded %ld, last loaded %ld, peak %ld, after drain %ld\n",
                first.anon_kb, loaded.anon_kb, last_loaded.anon_kb, peak.anon_kb, samples.back().anon_kb);
    std::printf("  fds:    idle start %ld, first loaded %ld, last loaded %ld, peak %ld, after drain %ld\n",
                first.fds, loaded.fds, last_loaded.fds, peak.fds, samples.back().fds);
    std::fflush(stdout);
    if (own_relay) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    return totals.errors == 0 && totals.setup_failures == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "load_soak: " << e.what() << "\n";
    return 1;
  }
}
