#include "front/metrics_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/app_state.hpp"
#include "front/http_router.hpp"
#include "front/http_server.hpp"
#include "front/listening_servers.hpp"
#include "front/public_listener.hpp"
#include "front/server_tuning.hpp"
#include "front/relay_version.hpp"

namespace qv::front {
namespace {

namespace asio = boost::asio;

std::string compiler_text() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

// CPU time from /proc/self/stat (fields 14 and 15, after the parenthesised name,
// which may itself hold spaces), resident pages from /proc/self/statm.
void read_process(MetricsSnapshot& s) {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  unsigned long long utime = 0, stime = 0;
  for (int field = 3; field <= 13; ++field) fields >> skip;
  if (!(fields >> utime >> stime)) return;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (ticks <= 0 || page <= 0 || !(statm >> size >> resident)) return;
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  s.resident_bytes = resident * static_cast<unsigned long long>(page);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.open_fds;
  }
  s.process_known = true;
}

// When the process started, as Unix time: read once at start-up, before the
// relay binds, so a restart shows as a step of process_start_time_seconds.
double start_time() {
  static const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return started;
}

// The last rendering of /metrics, served again until it is `period` old: a scrape
// walks the rooms under the state lock and reads /proc, and a flood of scrapes
// must not turn that into the event loop's main work. Scrapers poll every few
// seconds, so a quarter of a second of staleness is never seen.
class RenderedMetrics {
 public:
  RenderedMetrics(std::shared_ptr<app::AppState> app, std::chrono::steady_clock::duration period)
      : app_(std::move(app)), period_(period) {}

  std::string text() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (rendered_ && now - rendered_at_ < period_) return text_;
    MetricsSnapshot snapshot = take_metrics_snapshot(*app_);
    snapshot.start_time_seconds = start_time();
    text_ = render_metrics(base::relay_counters(), snapshot, version_, compiler_);
    rendered_at_ = now;
    rendered_ = true;
    return text_;
  }

 private:
  const std::shared_ptr<app::AppState> app_;
  const std::chrono::steady_clock::duration period_;
  const std::string version_ = std::string(relay_version());
  const std::string compiler_ = compiler_text();
  std::mutex mutex_;
  bool rendered_ = false;
  std::chrono::steady_clock::time_point rendered_at_;
  std::string text_;
};

std::shared_ptr<const Router> metrics_router(std::shared_ptr<app::AppState> app) {
  auto router = std::make_shared<Router>();
  start_time();
  auto rendered = std::make_shared<RenderedMetrics>(std::move(app), metrics_cache_period());
  router->get("/metrics", [rendered](const Request&) {
    return Response::text(200, rendered->text(), kMetricsContentType);
  });
  return router;
}

// Holds the server for as long as it serves.
asio::awaitable<void> serve_metrics(std::shared_ptr<HttpServer> server, asio::ip::tcp::acceptor listener) {
  co_await server->serve(std::move(listener));
}

}  // namespace

MetricsSnapshot take_metrics_snapshot(app::AppState& app) {
  MetricsSnapshot s;
  s.connections_open = static_cast<std::uint64_t>(app.connections.in_use());
  s.connections_limit = static_cast<std::uint64_t>(app.connections.total());
  s.rooms_limit = lobby::kMaxRooms;
  {
    // At most 64 rooms of 6 seats: a short hold, and never on the packet path.
    std::lock_guard lock(app.state_lock);
    for (const auto& [code, room] : app.relay.rooms) {
      ++(room.phase == lobby::Phase::playing ? s.rooms_playing : s.rooms_lobby);
      for (const auto& [id, player] : room.players) {
        ++(player.disconnected_at ? s.players_disconnected : s.players_connected);
      }
    }
    s.quick_queue_length = app.relay.quick_queue.size();
  }
  read_process(s);
  return s;
}

asio::awaitable<bool> start_metrics_listener(std::shared_ptr<app::AppState> app, std::string bind_text,
                                             std::optional<asio::ip::tcp::acceptor> taken) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::ip::tcp::acceptor> listener = std::move(taken);
  if (!listener) try {
    listener.emplace(co_await bind_listener(bind_text));
  } catch (const std::exception& e) {
    const std::string advice = bind_advice(kMetricsBindVariable, bind_text, "127.0.0.1:9464");
    std::fprintf(stderr, "bind metrics listener: %s%s\n", e.what(), advice.c_str());
    co_return false;
  }
  auto server = HttpServer::create(executor, metrics_router(std::move(app)), metrics_server_limits());
  listening_servers().metrics = server;
  // The listener lives as long as the process: the relay's own shutdown decides
  // when the process ends, and a scrape in flight then simply sees the close.
  asio::co_spawn(executor, serve_metrics(std::move(server), std::move(*listener)), asio::detached);
  co_return true;
}

}  // namespace qv::front
