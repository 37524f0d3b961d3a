/*
 * Carries out the settings check: it notes ignored arguments, then finishes the configuration as
 * start-up would. A StartupError ends the report at once. Otherwise it lists the mode's listeners,
 * origins, proxies, limits and metrics. Each problem found goes through fail, which adds a line to
 * err and sets status 1 but lets the report go on, so one run lists every problem.
 */
#include "front/settings_check.hpp"

#include <variant>

#include "app/app_state.hpp"
#include "front/public_listener.hpp"
#include "front/startup_notes.hpp"
#include "lobby/state.hpp"

namespace qv::front {
namespace {

// {"a", "b"} gives "a, b"; an empty list gives an empty string, which origin_text shows as "none".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string origin_text(std::string_view value) {
  return value.empty() ? std::string("none") : std::string(value);
}

}  // namespace

// "relay.lan" has no ":" and fails the split. "relay.lan:+80" is refused for its plus sign
// whatever parse_port returns. front() is reached only after split_bind_text has returned a
// target, whose port it requires to be non-empty.
std::optional<std::string> bind_text_problem(std::string_view text) {
  const auto target = split_bind_text(text);
  if (!target) return "invalid socket address syntax: " + shown_value(text);
  const auto port = parse_port(target->port);
  if (!std::holds_alternative<std::uint16_t>(port) || target->port.front() == '+')
    return "invalid port: " + shown_value(target->port);
  return std::nullopt;
}

CheckReport check_settings(const CommandLine& command_line, const EnvLookup& env) {
  CheckReport report;
  // Failures accumulate: status stays 1 once set, and later lines are still written.
  const auto fail = [&](const std::string& line) {
    report.err += line + "\n";
    report.status = 1;
  };
  for (const auto& arg : command_line.ignored) report.err += ignored_argument_note(arg) + "\n";

  const auto finished = finish_config(command_line, env);
  // The configuration could not be finished, so there is nothing to describe; the error and the
  // verdict are all the report holds.
  if (const auto* error = std::get_if<StartupError>(&finished)) {
    fail(error->message);
    report.out += "the relay would not start\n";
    return report;
  }
  const auto& config = std::get<StartupConfig>(finished);
  auto& out = report.out;
  // Appends " (default)" when the variable is unset, so the operator sees which values came from
  // the environment.
  const auto source = [&](const char* name) { return env(name) ? "" : " (default)"; };

  if (config.mode == RunMode::home) {
    const auto& home = *config.home;
    out += "mode: home relay (--lan)\n";
    out += "state directory: " + home.state_dir.string() + "\n";
    out += "LAN address: " +
           (home.lan_ip ? home.lan_ip->to_string() + " (--lan-ip)"
                        : std::string("chosen at start from this machine's addresses")) +
           "\n";
    out += "onboarding page: plain HTTP on port " + std::to_string(home.http_port) + "\n";
    out += "relay: TLS on port " + std::to_string(home.tls_port) + "\n";
    out += std::string("browser: ") + (home.open_browser ? "opened on the host controls" : "not opened") + "\n";
  } else {
    out += "mode: public relay\n";
    out += "listen: plain HTTP on " + config.bind + source("QUORVANTIS_BIND") + "\n";
    // The bind text is checked in public mode only, since home mode binds its own ports.
    if (auto problem = bind_text_problem(config.bind)) fail("bind relay listener: QUORVANTIS_BIND: " + *problem);
  }
  out += "origins: " + origin_text(joined(config.allowed_origins)) + source("QUORVANTIS_ORIGINS") + "\n";
  for (const auto& warning : origin_warnings(config.allowed_origins)) report.err += warning + "\n";
  const auto proxies = env("QUORVANTIS_TRUSTED_PROXIES");
  out += "trusted proxies: " +
         (config.trusted_proxies.empty() ? std::string("none (loopback peers are not counted per address)")
                                         : *proxies) +
         "\n";
  out += "connections: " + std::to_string(app::kConnectionLimit) + " in all, " +
         std::to_string(config.max_connections_per_address) + " per client address\n";
  out += "rooms: " + std::to_string(lobby::kMaxRooms) + " in all, " + std::to_string(config.max_rooms_per_address) +
         " hosted per client address\n";
  if (const auto metrics = env("QUORVANTIS_METRICS_BIND")) {
    out += "metrics: /metrics on " + *metrics + "\n";
    // The clash with the relay's own bind is checked only once the metrics text itself is well
    // formed, and only in public mode, where config.bind is what gets bound.
    if (auto problem = bind_text_problem(*metrics)) {
      fail("bind metrics listener: QUORVANTIS_METRICS_BIND: " + *problem);
    } else if (config.mode == RunMode::public_relay) {
      if (auto clash = metrics_bind_problem(config.bind, *metrics)) fail(*clash);
    }
  } else {
    out += "metrics: off\n";
  }
  // The verdict follows status alone, so origin warnings written to err do not turn it to "would
  // not start".
  out += report.status == 0 ? "the relay would start\n" : "the relay would not start\n";
  return report;
}

}  // namespace qv::front
