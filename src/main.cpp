// Start-up: command line and environment, the shared state, the quick-match timer
// and the relay router, then public relay mode or home relay mode.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "front/http_router.hpp"
#include "front/metrics_listener.hpp"
#include "front/options.hpp"
#include "front/public_listener.hpp"
#include "front/quick_match_timer.hpp"
#include "front/relay_router.hpp"
#include "front/server_tuning.hpp"
#include "front/shutdown.hpp"
#include "front/status_push_timer.hpp"
#include "lan/home_relay.hpp"

namespace {

namespace asio = boost::asio;
using namespace qv;

asio::awaitable<int> main_task(front::StartupConfig config) {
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
  // Metrics are off unless asked for; a metrics address that cannot be bound stops
  // the start like the relay's own.
  if (auto metrics_bind = front::process_environment(front::kMetricsBindVariable)) {
    if (!co_await front::start_metrics_listener(app, *metrics_bind)) co_return 1;
  }
  front::start_quick_match_timer(executor, app);
  auto router = front::build_relay_router(app);
  if (config.mode == front::RunMode::home) {
    co_return co_await lan::run_home_mode(*config.home, router, app);
  }
  co_return co_await front::serve_public(router, config.bind, front::relay_server_limits(*app));
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket the peer has closed must be an error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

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
    std::fwrite(front::kUsageText.data(), 1, front::kUsageText.size(), stdout);
    return 0;
  }
  if (const auto* error = std::get_if<front::StartupError>(&parsed)) {
    std::fprintf(stderr, "%s\n", error->message.c_str());
    return 1;
  }
  // Home relay mode chooses its LAN address here, before the environment is read.
  auto command_line = std::get<front::CommandLine>(std::move(parsed));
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

  int status = 1;
  asio::co_spawn(*loop, main_task(config), [&](std::exception_ptr failure, int result) {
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

  std::fflush(stdout);
  std::fflush(stderr);
  // The main task is over: WebSocket connections end with the process, so their
  // tasks are dropped here rather than unwound one by one.
  std::_Exit(status);
}
