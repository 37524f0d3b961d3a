/*
 * Builds the ServerLimits for the relay router's server and for the metrics listener, plus the
 * metrics cache period. Test overrides are parsed once from the environment into a static
 * TestLimits. apply_test_limits runs last in both builders, so an override replaces whatever
 * default was set before it. metrics_cache is the one override read only by metrics_cache_period.
 */
#include "front/server_tuning.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace qv::front {

namespace {

using std::chrono::milliseconds;

struct TestLimits {
  std::optional<milliseconds> request;
  std::optional<milliseconds> stop_deadline;
  std::optional<milliseconds> waiting_grace;
  std::optional<std::size_t> idle_bound;
  std::optional<std::size_t> handshakes;
  std::optional<milliseconds> metrics_cache;
};

// The whole text must be digits: "15ms", "", "-1" and "+5" give nothing, as does a value too large
// for size_t, and the caller then skips the pair.
std::optional<std::size_t> number(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// For "request_ms=200,idle_bound=x,foo=3", request becomes 200 ms, idle_bound is skipped as not a
// number, and foo matches no name. A piece without "=" is skipped, and a later pair with the same
// name overwrites an earlier one.
TestLimits read_test_limits() {
  TestLimits t;
  const char* raw = std::getenv(kTestLimitsVariable);
  if (!raw) return t;
  std::string_view rest(raw);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    const auto n = number(value);
    if (!n) continue;
    if (name == "request_ms") t.request = milliseconds(*n);
    if (name == "stop_deadline_ms") t.stop_deadline = milliseconds(*n);
    if (name == "waiting_grace_ms") t.waiting_grace = milliseconds(*n);
    if (name == "idle_bound") t.idle_bound = *n;
    if (name == "handshakes_per_second") t.handshakes = *n;
    if (name == "metrics_cache_ms") t.metrics_cache = milliseconds(*n);
  }
  return t;
}

const TestLimits& test_limits() {
  // The static is filled on the first call only, so a change to the variable after that is never
  // seen.
  static const TestLimits t = read_test_limits();
  return t;
}

// A browser opens a few connections at once; a replayed ClientHello stream opens
// thousands a second, each worth a key exchange and a signature.
constexpr std::size_t kTlsHandshakesPerAddress = 20;

// Every override touches only the fields it names. An unset one leaves the caller's default, such
// as the 32 idle connections of the metrics listener.
void apply_test_limits(ServerLimits& limits) {
  const TestLimits& t = test_limits();
  if (t.request) limits.request = *t.request;
  if (t.stop_deadline) limits.stop_deadline = *t.stop_deadline;
  if (t.waiting_grace) limits.waiting_grace = *t.waiting_grace;
  if (t.idle_bound) limits.max_idle_connections = *t.idle_bound;
  if (t.handshakes) limits.tls_handshakes_per_address = *t.handshakes;
}

}  // namespace

ServerLimits relay_server_limits(const app::AppState& app) {
  ServerLimits limits;
  limits.max_connections_per_address = app.address_slots.caps().per_address;
  limits.max_connections_per_ipv6_48 = app.address_slots.caps().per_ipv6_48;
  limits.trusted_proxies = app.trusted_proxies;
  limits.tls_handshakes_per_address = kTlsHandshakesPerAddress;
  // Applied after the defaults, so handshakes_per_second replaces the 20 handshakes per address
  // set just above.
  apply_test_limits(limits);
  return limits;
}

ServerLimits metrics_server_limits() {
  ServerLimits limits;
  limits.idle = std::chrono::seconds(30);
  limits.max_connections = 32;
  limits.max_idle_connections = 32;
  // The same overrides reach the metrics listener, so request_ms and stop_deadline_ms shorten it
  // as well.
  apply_test_limits(limits);
  return limits;
}

std::chrono::steady_clock::duration metrics_cache_period() {
  // Without metrics_cache_ms, one rendering is reused for 250 ms.
  return test_limits().metrics_cache.value_or(milliseconds(250));
}

}  // namespace qv::front
