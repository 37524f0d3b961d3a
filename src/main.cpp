// Start-up: command line and environment, the shared state, the quick-match timer
// and the relay router, then public relay mode or home relay mode.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include "app/app_state.hpp"
#include "base/event_log.hpp"
#include "base/image_codec.hpp"
#include "front/help_text.hpp"
#include "front/http_router.hpp"
#include "front/metrics_listener.hpp"
#include "front/options.hpp"
#include "front/public_listener.hpp"
#include "front/quick_match_timer.hpp"
#include "front/relay_router.hpp"
#include "front/relay_version.hpp"
#include "front/server_tuning.hpp"
#include "front/settings_check.hpp"
#include "front/shutdown.hpp"
#include "front/startup_notes.hpp"
#include "front/status_push_timer.hpp"
#include "front/takeover.hpp"
#include "front/upgrade.hpp"
#include "lan/home_relay.hpp"

// The state format this binary writes; it reads this one and the one before. A
// second binary built with another number lets the tests see a refusal.
#ifndef QV_IMAGE_FORMAT
#define QV_IMAGE_FORMAT qv::base::kImageFormat
#endif

namespace {

namespace asio = boost::asio;
using namespace qv;

void write_err(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// Lines held back by the log's rate limit are counted per second; this says so
// when the second is over, even when nothing else is logged after a flood.
asio::awaitable<void> flush_log_every_second() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    base::event_log().flush();
  }
}

// The settings the relay runs with, once it listens: what the journal needs to
// tell which configuration a run had.
bool g_listening = false;  // the relay_started line is out, so a relay_stopped line will follow

void log_started(const front::StartupConfig& config, const std::optional<std::string>& metrics_bind) {
  g_listening = true;
  std::string origins;
  for (const auto& origin : config.allowed_origins) origins += (origins.empty() ? "" : ",") + origin;
  base::LogLine line("relay_started");
  line.add("version", front::relay_version())
      .add("mode", "public")
      .add("bind", config.bind)
      .add("origins", origins)
      .add("trusted_proxies", front::process_environment("QUORVANTIS_TRUSTED_PROXIES").value_or("none"))
      .add("max_connections", app::kConnectionLimit)
      .add("max_connections_per_address", config.max_connections_per_address)
      .add("max_rooms", lobby::kMaxRooms)
      .add("max_rooms_per_address", config.max_rooms_per_address)
      .add("metrics", metrics_bind.value_or("off"));
  base::event_log().always(line);
  if (metrics_bind) base::event_log().always(base::LogLine("metrics_listening").add("bind", *metrics_bind));
}

// How this process came to be and how it may be upgraded.
struct Lineage {
  front::UpgradeSetup upgrade;
  std::optional<int> channel;  // set when an upgrade started this process
};

asio::awaitable<int> main_task(front::StartupConfig config, asio::io_context& loop, Lineage lineage) {
  auto executor = co_await asio::this_coro::executor;
  // Before anything is bound: from the listening line on, SIGTERM must mean an
  // orderly stop, not the default abrupt end.
  try {
    front::install_shutdown_signal(executor);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    co_return 1;
  }
  auto app = front::build_app_state(config);
  front::install_status_push_timer(executor, app);
  // SIGHUP must not end the relay from here on: it upgrades, or says it does not.
  const bool home = config.mode == front::RunMode::home;
  if (home) {
    front::install_reload_notice(loop);
  } else {
    front::install_upgrade_signal(loop, app, lineage.upgrade);
  }
  std::optional<front::TakenOver> taken;
  if (lineage.channel) {
    if (home) {
      write_err("upgrade: the home relay takes nothing over");
      co_return 1;
    }
    taken = front::take_over(*lineage.channel, app, loop, lineage.upgrade.format);
    if (!taken) co_return 1;
    base::event_log().always(base::LogLine("upgrade_restored")
                                 .add("pid", static_cast<std::int64_t>(::getpid()))
                                 .add("connections", taken->connections)
                                 .add("rooms", taken->rooms));
  }
  // Metrics are off unless asked for; a metrics address that cannot be bound stops
  // the start like the relay's own.
  const auto metrics_bind = front::process_environment(front::kMetricsBindVariable);
  if (metrics_bind) {
    // Bound first, it would take the relay's own address and leave the relay a
    // puzzling "address in use".
    if (config.mode == front::RunMode::public_relay) {
      if (auto clash = front::metrics_bind_problem(config.bind, *metrics_bind)) {
        write_err(*clash);
        co_return 1;
      }
    }
    std::optional<asio::ip::tcp::acceptor> listener;
    if (taken) listener = std::move(taken->metrics_listener);
    if (!co_await front::start_metrics_listener(app, *metrics_bind, std::move(listener))) co_return 1;
  }
  asio::co_spawn(executor, flush_log_every_second(), asio::detached);
  front::start_quick_match_timer(executor, app);
  auto router = front::build_relay_router(app);
  if (config.mode == front::RunMode::home) {
    co_return co_await lan::run_home_mode(*config.home, router, app);
  }
  std::optional<asio::ip::tcp::acceptor> listener;
  if (taken) listener = std::move(taken->relay_listener);
  co_return co_await front::serve_public(router, config.bind, front::relay_server_limits(*app),
                                         [&config, &metrics_bind] { log_started(config, metrics_bind); },
                                         std::move(listener));
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket the peer has closed must be an error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Read before anything else: an upgrade may replace the file at this path, and
  // the channel's variable must not reach a process this one starts.
  Lineage lineage;
  lineage.upgrade.binary = front::own_binary_path(argv[0]);
  lineage.upgrade.arguments.assign(argv + 1, argv + argc);
  lineage.upgrade.format = QV_IMAGE_FORMAT;
  lineage.channel = front::upgrade_channel();

  // One event-loop thread serves every socket: a packet goes from its sender's
  // socket to its receivers' sockets without crossing a thread, so no message
  // costs a wake-up or a task switch, and the state lock is never waited for on
  // the packet path. Blocking work (name lookups, host integrations) has threads
  // of its own. A host with more cores than one relay can use runs more relays.
  std::optional<asio::io_context> loop;
  try {
    loop.emplace(1);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = front::parse_command_line(args, front::process_environment);
  if (std::holds_alternative<front::HelpRequested>(parsed)) {
    const std::string help = front::help_text();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  if (std::holds_alternative<front::VersionRequested>(parsed)) {
    std::printf("quorvantis-relay %.*s\n", static_cast<int>(front::relay_version().size()),
                front::relay_version().data());
    return 0;
  }
  if (const auto* error = std::get_if<front::StartupError>(&parsed)) {
    std::fprintf(stderr, "%s\n", error->message.c_str());
    return 1;
  }
  // Home relay mode chooses its LAN address here, before the environment is read.
  auto command_line = std::get<front::CommandLine>(std::move(parsed));
  // Before the LAN address is chosen: a check binds nothing and asks nothing.
  if (command_line.check) {
    const auto report = front::check_settings(command_line, front::process_environment);
    std::fwrite(report.out.data(), 1, report.out.size(), stdout);
    std::fwrite(report.err.data(), 1, report.err.size(), stderr);
    return report.status;
  }
  for (const auto& arg : command_line.ignored) write_err(front::ignored_argument_note(arg));
  if (command_line.home) {
    if (auto error = lan::choose_startup_address(*command_line.home)) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return 1;
    }
  }
  auto finished = front::finish_config(std::move(command_line), front::process_environment);
  if (const auto* error = std::get_if<front::StartupError>(&finished)) {
    std::fprintf(stderr, "%s\n", error->message.c_str());
    return 1;
  }
  const front::StartupConfig config = std::get<front::StartupConfig>(std::move(finished));
  for (const auto& warning : front::origin_warnings(config.allowed_origins)) write_err(warning);
  // Home relay mode keeps its console to the banner and its errors.
  base::event_log().enable(config.mode == front::RunMode::public_relay);

  int status = 1;
  asio::co_spawn(*loop, main_task(config, *loop, std::move(lineage)), [&](std::exception_ptr failure, int result) {
    status = result;
    if (failure) {
      status = 1;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "serve relay: %s\n", e.what());
      } catch (...) {
        std::fputs("serve relay: unknown failure\n", stderr);
      }
    }
    loop->stop();
  });
  loop->run();

  base::event_log().flush(true);
  if (g_listening) base::event_log().always(base::LogLine("relay_stopped").add("status", status));
  std::fflush(stdout);
  std::fflush(stderr);
  // The main task is over: WebSocket connections end with the process, so their
  // tasks are dropped here rather than unwound one by one.
  std::_Exit(status);
}
