#include "front/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/event_log.hpp"
#include "front/listening_servers.hpp"
#include "front/relay_image.hpp"
#include "front/service_manager.hpp"
#include "front/shutdown.hpp"
#include "front/upgrade_protocol.hpp"
#include "transport/handed_connection.hpp"
#include "transport/handover_channel.hpp"

extern char** environ;

namespace qv::front {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Connections = std::vector<std::shared_ptr<transport::HandedConnection>>;

// The descriptor a new process finds its channel on.
constexpr int kChildChannel = 3;
// How long parked connections may take to finish what they have in flight.
constexpr auto kSettleWait = std::chrono::seconds(2);
// Long enough for the loop to take a signal that came while it was paused.
constexpr auto kLateSignalWait = std::chrono::milliseconds(50);

// One upgrade at a time; after one succeeded this process is on its way out.
bool g_in_progress = false;
bool g_handed_over = false;

void log_failure(const std::string& reason) {
  base::event_log().always(base::LogLine("upgrade_failed").add("reason", reason));
}

void log_ignored(std::string_view reason) {
  base::event_log().always(base::LogLine("upgrade_ignored").add("reason", reason));
}

// The new process: started, channel in hand, until it is let go of or given up.
struct Child {
  pid_t pid = -1;
  int channel = -1;

  // How the process ended, waiting a moment for it; one that has not ended by then
  // is killed. Nothing is left of it afterwards.
  std::string end() {
    if (channel >= 0) ::close(std::exchange(channel, -1));
    if (pid <= 0) return "";
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 50 && done == 0; ++i) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) ::usleep(10'000);
    }
    std::string how;
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      how = "killed";
    } else if (done > 0 && WIFEXITED(status)) {
      how = "exited with status " + std::to_string(WEXITSTATUS(status));
    } else if (done > 0 && WIFSIGNALED(status)) {
      how = "ended by signal " + std::to_string(WTERMSIG(status));
    }
    pid = -1;
    return how;
  }
};

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  const std::string own = std::string(kUpgradeChannelVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, own.c_str(), own.size()) != 0) out.emplace_back(*e);
  out.push_back(own + std::to_string(kChildChannel));
  return out;
}

// Starts the binary with the same command line and environment, the channel as
// descriptor 3 and no other descriptor of this process: a socket the new process
// held by accident would outlive its close here.
Child spawn(const UpgradeSetup& setup, std::string& error) {
  auto ends = transport::make_channel();
  // Descriptor 3 itself would keep close-on-exec through the dup, so the child's
  // end is moved above it first.
  const int child_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kChildChannel + 1);
  ::close(ends[1]);
  Child child;
  child.channel = ends[0];
  if (child_end < 0) {
    error = std::string("cannot make the channel: ") + std::strerror(errno);
    child.end();
    return child;
  }
  std::vector<std::string> argv_text{setup.binary};
  argv_text.insert(argv_text.end(), setup.arguments.begin(), setup.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, kChildChannel);
  posix_spawn_file_actions_addclosefrom_np(&actions, kChildChannel + 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, setup.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  if (rc != 0) {
    error = "cannot start " + setup.binary + ": " + std::strerror(rc);
    child.end();
    return child;
  }
  child.pid = pid;
  return child;
}

// Waits for the new process's hello without holding up the loop.
asio::awaitable<std::string> await_hello(asio::io_context& loop, Child& child) {
  asio::posix::stream_descriptor watch(loop, ::dup(child.channel));
  asio::steady_timer timer(loop, kHelloWait);
  timer.async_wait([&watch](boost::system::error_code ec) {
    if (!ec) watch.cancel();
  });
  auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec) co_return "the new process did not start within " + std::to_string(kHelloWait.count()) + " s";
  try {
    auto hello = transport::receive_message(child.channel, Clock::now() + std::chrono::seconds(1));
    if (hello.ended) co_return "the new process ended before it took over (" + child.end() + ")";
    if (hello.bytes != kHello) co_return "the new process said something unexpected";
  } catch (const transport::ChannelError& e) {
    co_return std::string("the channel failed: ") + e.what();
  }
  co_return "";
}

// Parks every connection and lets each finish what it has in flight, without
// holding up the loop; one whose handshake completes meanwhile parks as it starts.
// Every connection there is once all are quiet, or nothing after 2 s.
asio::awaitable<std::optional<Connections>> park_all(asio::io_context& loop) {
  transport::set_upgrade_stage(transport::UpgradeStage::parking);
  const auto deadline = Clock::now() + kSettleWait;
  while (Clock::now() < deadline) {
    Connections connections = transport::live_connections();
    bool quiet = true;
    for (const auto& c : connections) {
      c->park();
      quiet = quiet && c->quiet();
    }
    if (quiet) co_return connections;
    co_await asio::post(loop, asio::use_awaitable);
  }
  co_return std::nullopt;
}

// The upgrade failed: everything goes on as before.
void resume_all() {
  transport::set_upgrade_stage(transport::UpgradeStage::none);
  for (const auto& c : transport::live_connections()) c->resume();
}

// The new process's answer, after the state; the loop is paused meanwhile, so no
// byte moves on any connection. Empty when it confirmed.
std::string hand_over(Child& child, const OutgoingImage& image, std::uint32_t format) {
  const auto deadline = Clock::now() + kConfirmWait;
  ImageHeader header{format, image.bytes.size(), static_cast<std::uint32_t>(image.descriptors.size())};
  std::string failure;
  try {
    transport::send_message(child.channel, write_image_header(header), {}, deadline);
    transport::send_descriptors(child.channel, image.descriptors, deadline);
    transport::send_body(child.channel, image.bytes, deadline);
  } catch (const transport::ChannelError& e) {
    failure = std::string("the channel failed: ") + e.what();
  }
  try {
    // A refusal may come before everything was sent; its reason says more.
    auto answer = transport::receive_message(
        child.channel, failure.empty() ? deadline : Clock::now() + std::chrono::milliseconds(200));
    if (answer.bytes == kConfirmed) return failure.empty() ? "" : failure;
    if (answer.bytes.starts_with(kRefusedPrefix))
      return "the new process refused the state: " + answer.bytes.substr(kRefusedPrefix.size());
    if (answer.ended) return "the new process ended before it confirmed (" + child.end() + ")";
    return "the new process said something unexpected";
  } catch (const transport::ChannelError& e) {
    if (!failure.empty()) return failure;
    if (std::string_view(e.what()) == "timed out")
      return "the new process did not confirm within " + std::to_string(kConfirmWait.count()) + " s";
    return std::string("the channel failed: ") + e.what();
  }
}

// The new process holds everything: this one lets go of the sockets without a
// sound, stops accepting, and stops like at SIGTERM (HTTP in progress is answered).
void let_go(app::AppState& app, const Connections& going, Child& child, const OutgoingImage& image,
            Clock::duration pause) noexcept {
  g_handed_over = true;
  for (const auto& c : going) c->let_go();
  transport::set_upgrade_stage(transport::UpgradeStage::handed_over);
  auto& servers = listening_servers();
  if (servers.relay) servers.relay->close_listeners();
  if (servers.metrics) servers.metrics->close_listeners();
  app.accepting.store(false);
  char text[64];
  std::snprintf(text, sizeof text, "MAINPID=%d", static_cast<int>(child.pid));
  notify_service_manager(text);
  try {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(pause).count();
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(micros) / 1000.0);
    base::event_log().always(base::LogLine("upgrade_complete")
                                 .add("new_pid", child.pid)
                                 .add("connections", image.connections)
                                 .add("rooms", image.rooms)
                                 .add("pause_ms", std::string_view(text)));
  } catch (const std::exception&) {
  }
  {
    // Nothing here may speak to a browser any more: the timers find no one.
    std::lock_guard lock(app.state_lock);
    app.relay.rooms.clear();
    app.relay.visitors.clear();
    app.relay.quick_queue.clear();
  }
  ::close(std::exchange(child.channel, -1));
  child.pid = -1;  // no longer ours to wait for
  request_shutdown();
}

asio::awaitable<void> upgrade(asio::io_context& loop, std::shared_ptr<app::AppState> app, UpgradeSetup setup) {
  std::string error;
  Child child = spawn(setup, error);
  if (!error.empty()) co_return log_failure(error);
  base::event_log().always(
      base::LogLine("upgrade_started").add("binary", setup.binary).add("new_pid", child.pid));

  error = co_await await_hello(loop, child);
  if (error.empty() && shutdown_requested()) error = "the relay is stopping";
  if (!error.empty()) {
    child.end();
    co_return log_failure(error);
  }

  // From here until the end, newcomers wait in the listener's backlog, for the
  // new process or, if the upgrade fails, for this one.
  auto& servers = listening_servers();
  servers.relay->pause_accepting();
  if (servers.metrics) servers.metrics->pause_accepting();
  // The browsers wait from here: the pause the log reports.
  const auto paused_at = Clock::now();
  std::optional<Connections> connections;
  try {
    connections = co_await park_all(loop);
    if (!connections) error = "connections did not settle within " + std::to_string(kSettleWait.count()) + " s";
  } catch (const std::exception& e) {
    error = std::string("the connections could not be parked: ") + e.what();
  }
  if (error.empty()) {
    // Whatever fails before the confirmation (memory too) leaves everything as it was.
    try {
      Connections going;
      for (const auto& c : *connections)
        if (c->going()) going.push_back(c);
      OutgoingImage image;
      {
        std::lock_guard lock(app->state_lock);
        image = write_relay_image(*app, setup.format, servers.relay->listener_descriptor(),
                                  servers.metrics ? servers.metrics->listener_descriptor() : -1, going);
      }
      error = hand_over(child, image, setup.format);
      if (error.empty()) co_return let_go(*app, going, child, image, Clock::now() - paused_at);
    } catch (const std::exception& e) {
      error = std::string("the hand-over failed: ") + e.what();
    }
  }
  child.end();
  resume_all();
  servers.relay->resume_accepting();
  if (servers.metrics) servers.metrics->resume_accepting();
  log_failure(error);
  // A SIGHUP sent while the loop was paused for the hand-over is still to be
  // taken: it came during this upgrade, so it is ignored, not a new attempt.
  asio::steady_timer drain(loop, kLateSignalWait);
  co_await drain.async_wait(asio::as_tuple(asio::use_awaitable));
}

void wait_for_hangup(asio::signal_set& signals, asio::io_context& loop, std::shared_ptr<app::AppState> app,
                     UpgradeSetup setup) {
  signals.async_wait([&signals, &loop, app, setup](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (g_handed_over || shutdown_requested()) {
      log_ignored("the relay is stopping");
    } else if (!listening_servers().relay) {
      log_ignored("the relay is not listening yet");
    } else if (g_in_progress) {
      log_ignored("an upgrade is in progress");
    } else {
      g_in_progress = true;
      asio::co_spawn(loop, upgrade(loop, app, setup), [](std::exception_ptr failure) {
        g_in_progress = false;
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          log_failure(std::string("the upgrade failed: ") + e.what());
        } catch (...) {
          log_failure("the upgrade failed");
        }
      });
    }
    wait_for_hangup(signals, loop, app, setup);
  });
}

}  // namespace

std::string own_binary_path(const char* started_as) {
  // Started by a path: that path, made absolute but not resolved, so a link that
  // a package upgrade points elsewhere leads to the new binary.
  const std::string_view given = started_as ? started_as : "";
  if (given.find('/') != std::string_view::npos) {
    if (given.front() == '/') return std::string(given);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) return std::string(cwd) + "/" + std::string(given);
  }
  // Found on the PATH: the file the kernel ran.
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string(given);
  return std::string(path, static_cast<std::size_t>(n));
}

void install_upgrade_signal(asio::io_context& loop, std::shared_ptr<app::AppState> app, UpgradeSetup setup) {
  static asio::signal_set signals(loop, SIGHUP);
  wait_for_hangup(signals, loop, std::move(app), std::move(setup));
}

}  // namespace qv::front
