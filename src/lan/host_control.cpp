/*
 * Checks and answers host-control requests. check_control_request validates the JSON body first,
 * then requires a loopback peer, the exact local origin and the host token, and only then maps the
 * action name. start and stop go to apply_start_stop, which flips AppState::accepting, while trust
 * and firewall get a fixed refusal from run_host_integration. status_json reports the relay's
 * counts for the status endpoint.
 */
#include "lan/host_control.hpp"

#include <openssl/crypto.h>

#include <boost/json.hpp>

#include "lobby/connection_lifecycle.hpp"

namespace qv::lan {

namespace {

Reply message_reply(int status, std::string_view message) {
  boost::json::object o;
  o["message"] = message;
  return Reply{status, "application/json", boost::json::serialize(o), {}};
}

Reply plain(int status, std::string_view text) {
  return Reply{status, "text/plain; charset=utf-8", std::string(text), {}};
}

// No content type makes the route send a reply without a body, which the 403 answers below rely
// on.
Reply empty(int status) { return Reply{status, {}, {}, {}}; }

// Folds ASCII only: bytes outside A-Z, including non-ASCII bytes, stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// application/json, or any application/*+json, with or without parameters.
bool is_json_type(std::string_view value) {
  auto semi = value.find(';');
  std::string_view mime = value.substr(0, semi);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  if (iequals(mime, "application/json")) return true;
  auto slash = mime.find('/');
  if (slash == std::string_view::npos || !iequals(mime.substr(0, slash), "application")) return false;
  // The size test keeps at least one character between the slash and "+json".
  // "application/vnd.x+json" passes, while "application/+json" has slash 11 and size 17 and fails.
  return mime.size() > slash + 6 && iequals(mime.substr(mime.size() - 5), "+json");
}

bool visible_ascii(std::string_view s) {
  for (char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// Equal texts, compared without an early exit so the token leaks nothing by time.
bool secret_equals(std::string_view given, std::string_view secret) {
  // Only equal-length texts reach the byte comparison; texts of different length return false at
  // once.
  if (given.size() != secret.size()) return false;
  return CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

}  // namespace

std::string status_json(app::AppState& app) {
  // Only the room count is read under state_lock. accepting and the connection count are read on
  // their own, so the three values are not one snapshot, and windows is always false.
  std::size_t rooms;
  {
    std::lock_guard lock(app.state_lock);
    rooms = app.relay.rooms.size();
  }
  const bool running = app.accepting.load();
  const int connections = app.connections.in_use();
  return "{\"connections\":" + std::to_string(connections) + ",\"rooms\":" + std::to_string(rooms) +
         ",\"running\":" + (running ? "true" : "false") + ",\"windows\":false}";
}

bool is_loopback_peer(std::string_view address) {
  if (address == "::1") return true;
  auto a = parse_ipv4(address);
  return a && is_loopback(*a);
}

std::variant<Reply, HostAction> check_control_request(const ControlRequest& r,
                                                      const OnboardingState& state) {
  // The body is read first, as for any JSON endpoint; nothing about the caller is
  // looked at for a body that cannot be an action.
  if (!r.content_type || !is_json_type(*r.content_type))
    return plain(415, "Expected request with `Content-Type: application/json`");
  if (r.body.size() > kControlBodyLimit) return plain(413, "Request body too large");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec) return plain(400, "Malformed JSON body: " + ec.message());
  const auto* obj = v.if_object();
  const boost::json::value* action = obj ? obj->if_contains("action") : nullptr;
  if (!obj || !action) return plain(422, "The body must be an object with the member `action`");
  if (!action->is_string()) return plain(422, "The member `action` must be a string");
  if (obj->size() != 1) return plain(422, "The body must have no member other than `action`");

  // Every caller failure gets a bare 403 with no body, so the reply does not tell whether the
  // peer, the origin or the token was wrong.
  if (!r.peer_is_loopback) return empty(403);
  if (!r.origin || !visible_ascii(*r.origin) || *r.origin != state.local_origin) return empty(403);
  if (!r.host_token || !visible_ascii(*r.host_token) ||
      !secret_equals(*r.host_token, state.host_token))
    return empty(403);

  const std::string_view name = action->get_string();
  if (name == "start") return HostAction::start;
  if (name == "stop") return HostAction::stop;
  if (name == "trust") return HostAction::trust;
  if (name == "firewall") return HostAction::firewall;
  // A string action with an unknown name ends as 400 with no body.
  return empty(400);
}

Reply apply_start_stop(HostAction action, app::AppState& app) {
  // Any action other than start takes the stop path; the /control route passes only start and stop
  // here.
  if (action == HostAction::start) {
    app.accepting.store(true);
    return message_reply(200, "Relay started");
  }
  // New connections are refused first, so nobody joins a room while they are closed.
  app.accepting.store(false);
  {
    std::lock_guard lock(app.state_lock);
    // Games are stopped under state_lock, the same lock status_json takes to count rooms.
    lobby::stop_all_games(app.relay);
  }
  return message_reply(200, "Games stopped. You can start the relay again here.");
}

Reply run_host_integration(HostAction action) {
  if (action == HostAction::trust)
    return message_reply(400,
                         "Use your system's certificate trust settings; automatic trust is Windows-only.");
  // Both integrations answer 400 with a JSON message and run nothing.
  return message_reply(400, "Configure your host firewall manually; this button is Windows-only.");
}

}  // namespace qv::lan
