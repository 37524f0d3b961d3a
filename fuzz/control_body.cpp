// Fuzz target: the home relay's /control request reader. The input is the
// request as the handler sees it: one byte of flags (loopback peer, and which of
// Content-Type, Origin and X-Quorvantis-Host are present), those header values one
// per line, then the body. A body that is not one JSON object with exactly a string
// `action`, or a caller that is not the host, must be refused with the right
// status; start and stop are carried out on a relay state of their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "lan/host_control.hpp"
#include "lan/onboarding_state.hpp"

namespace {

std::string_view line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view out = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return out;
}

qv::lan::OnboardingState& host() {
  static qv::lan::OnboardingState state = [] {
    qv::lan::OnboardingState s;
    s.local_origin = "http://127.0.0.1:8080";
    s.host_token = "0123456789abcdef0123456789abcdef";
    s.app = std::make_shared<qv::app::AppState>(std::vector<std::string>{});
    return s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  qv::lan::ControlRequest request;
  request.peer_is_loopback = flags & 1;
  const std::string_view content_type = line(rest), origin = line(rest), token = line(rest);
  if (flags & 2) request.content_type = content_type;
  if (flags & 4) request.origin = origin;
  if (flags & 8) request.host_token = token;
  request.body = rest;
  auto& state = host();
  auto checked = qv::lan::check_control_request(request, state);
  if (auto* reply = std::get_if<qv::lan::Reply>(&checked)) {
    if (reply->status < 400 && reply->status != 200) std::abort();
    return 0;
  }
  // An action only for the host: loopback, its origin and its token.
  if (!request.peer_is_loopback || request.origin != state.local_origin || request.host_token != state.host_token)
    std::abort();
  const auto action = std::get<qv::lan::HostAction>(checked);
  if (action == qv::lan::HostAction::start || action == qv::lan::HostAction::stop)
    qv::lan::apply_start_stop(action, *state.app);
  else
    qv::lan::run_host_integration(action);
  return 0;
}
