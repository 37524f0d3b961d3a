/*
 * Builds the one-line start-up notes about settings that will not do what was meant. An ignored
 * argument is folded and looked up in a table of near misses. Origins are checked against the form
 * a browser sends. A metrics bind is compared with the relay bind. Values are quoted through
 * shown_value, ASCII case is folded through lower() for every comparison, and no function keeps
 * state between calls.
 */
#include "front/startup_notes.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/event_log.hpp"
#include "front/public_listener.hpp"

namespace qv::front {
namespace {

// Each byte reaches std::tolower as unsigned char, since a negative char is outside its defined
// range.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The argument as a person meant it: ASCII case folded, every leading dash gone
// (typographic dashes too, as a copy from a formatted page brings them), and the
// separators inside dropped: "--LAN", "-lan", "—lan", "--lan_ip" and "lanip" all
// come out as "lan" or "lanip".
std::string folded(std::string_view arg) {
  static constexpr std::array<std::string_view, 5> kDashes = {"\xe2\x80\x90", "\xe2\x80\x93", "\xe2\x80\x94",
                                                              "\xe2\x88\x92", "-"};
  bool stripped = true;
  // Repeats until a whole pass over kDashes strips nothing, so mixed runs of leading dashes all
  // go; an argument made only of dashes ends empty and matches no near miss.
  while (stripped && !arg.empty()) {
    stripped = false;
    for (const auto dash : kDashes) {
      if (arg.starts_with(dash)) {
        arg.remove_prefix(dash.size());
        stripped = true;
      }
    }
  }
  std::string out;
  // Only ASCII '-' and '_' are dropped inside the argument; the other dash forms are removed only
  // at the start.
  for (const char c : lower(arg))
    if (c != '-' && c != '_') out += c;
  return out;
}

struct NearMiss {
  std::string_view folded;
  std::string_view hint;
};
// Keys are compared with folded text, so each must be lowercase with no '-' or '_' to ever match;
// "h" catches "-H" as well as "--h".
constexpr NearMiss kNearMisses[] = {
    {"lan", "home relay mode is --lan"},
    {"lanip", "home relay mode is --lan"},
    {"lanstate", "home relay mode is --lan"},
    {"lanhttpport", "home relay mode is --lan"},
    {"lantlsport", "home relay mode is --lan"},
    {"nobrowser", "home relay mode is --lan"},
    {"help", "the usage text is --help"},
    {"h", "the usage text is --help"},
    {"version", "the version is --version"},
    {"v", "the version is --version"},
    {"check", "the settings check is --check"},
};

bool wildcard_host(std::string_view host) { return host == "0.0.0.0" || host == "::" || host == "*"; }

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

std::string shown_value(std::string_view value) {
  std::string out;
  base::append_log_value(out, value);
  // The quotes are added only when the text does not already start with one, so an empty value
  // still shows as a pair of quotes.
  if (out.empty() || out.front() != '"') out = '"' + out + '"';
  return out;
}

std::string ignored_argument_note(std::string_view arg) {
  std::string shown;
  base::append_log_value(shown, arg);
  // Example: "--LAN" folds to "lan" and gets the --lan hint, while the note shows the argument as
  // given, not its folded key.
  const std::string key = folded(arg);
  for (const auto& miss : kNearMisses) {
    if (key == miss.folded) return "ignoring " + shown + "; " + std::string(miss.hint);
  }
  return "ignoring " + shown;
}

std::optional<std::string> origin_problem(std::string_view origin) {
  // "null" is what a sandboxed page or a file sends; it is a real origin.
  if (origin == "null") return std::nullopt;
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    std::string_view host = origin;
    host = host.substr(0, host.find('/'));
    return "has no scheme, which every origin a browser sends has; write " + shown_value("https://" + lower(host));
  }
  const std::size_t path = origin.find_first_of("/?#", scheme_end + 3);
  const std::string bare = lower(origin.substr(0, path));
  if (path != std::string_view::npos) {
    const bool slash_only = path + 1 == origin.size() && origin[path] == '/';
    return std::string(slash_only ? "ends with a slash" : "has a path") +
           ", which no browser sends in an origin; write " + shown_value(bare);
  }
  // Reached only without a path, so capitals alongside a path are reported as the path, with the
  // lowered form suggested.
  if (bare != origin) return "has capital letters, which browsers never send in an origin; write " + shown_value(bare);
  return std::nullopt;
}

std::vector<std::string> origin_warnings(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  if (origins.empty()) {
    out.push_back("warning: QUORVANTIS_ORIGINS is set but names no origin: every browser will be refused");
    return out;
  }
  for (const auto& origin : origins) {
    if (auto problem = origin_problem(origin))
      out.push_back("warning: QUORVANTIS_ORIGINS: " + shown_value(origin) + " " + *problem);
  }
  return out;
}

bool same_listening_address(std::string_view a, std::string_view b) {
  const auto x = split_bind_text(a);
  const auto y = split_bind_text(b);
  if (!x || !y) return false;
  const auto port_x = parse_port(x->port);
  const auto port_y = parse_port(y->port);
  // The variants compare equal only with the same alternative and value, so checking x's
  // alternative suffices; an unparsable port on either side never matches.
  if (!std::holds_alternative<std::uint16_t>(port_x) || port_x != port_y) return false;
  const std::string host_x = lower(x->host), host_y = lower(y->host);
  return host_x == host_y || wildcard_host(host_x) || wildcard_host(host_y) ||
         (loopback_host(host_x) && loopback_host(host_y) && (host_x == "localhost" || host_y == "localhost"));
}

std::optional<std::string> metrics_bind_problem(std::string_view relay_bind, std::string_view metrics_bind) {
  if (!same_listening_address(relay_bind, metrics_bind)) return std::nullopt;
  return "bind metrics listener: " + std::string(metrics_bind) +
         " is the relay's own address (QUORVANTIS_BIND=" + std::string(relay_bind) +
         "); give QUORVANTIS_METRICS_BIND a port of its own, for example QUORVANTIS_METRICS_BIND=127.0.0.1:9464";
}

}  // namespace qv::front
