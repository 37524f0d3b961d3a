#pragma once
// The relay's status for every setup page, and the host controls that only the
// person at the relay computer may use: loopback peer, the local origin and the
// secret host token shown in the relay window, all three required.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "lan/onboarding_state.hpp"

namespace qv::lan {

// A reply independent of the HTTP library that carries it.
struct Reply {
  int status = 200;
  std::string content_type;  // empty: no body type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the host-control checks need of a request.
struct ControlRequest {
  bool peer_is_loopback = false;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> origin;      // raw header bytes
  std::optional<std::string_view> host_token;  // X-Quorvantis-Host
  std::string_view body;
};

inline constexpr std::size_t kControlBodyLimit = 4096;

enum class HostAction { start, stop, trust, firewall };

// {"connections":N,"rooms":N,"running":B,"windows":false}
std::string status_json(app::AppState& app);

// The body rules, then peer, origin and token, then the action name. Either the
// reply that ends the request, or the action to carry out.
std::variant<Reply, HostAction> check_control_request(const ControlRequest& request,
                                                      const OnboardingState& state);

// "start" and "stop" on the running relay; returns their reply.
Reply apply_start_stop(HostAction action, app::AppState& app);

// "trust" and "firewall": Windows-only host integrations. Blocking by nature, so
// callers run this on the blocking pool.
Reply run_host_integration(HostAction action);

// True for 127.0.0.0/8 and ::1.
bool is_loopback_peer(std::string_view address);

}  // namespace qv::lan
