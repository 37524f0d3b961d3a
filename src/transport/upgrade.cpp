/*
 * Judges whether an HTTP request is a WebSocket handshake the library would accept, reads its
 * Origin and client address, records refusals, and builds the bare responses that refuse an
 * upgrade. handshake_problem is meant to run first; handshake_refusal then maps its result to a
 * 426 or a 400. Every refusal goes through refusal, so each one also ends the HTTP connection.
 */
#include "transport/upgrade.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/verb.hpp>

#include <vector>

#include "base/relay_events.hpp"

namespace qv::transport {

namespace http = boost::beast::http;

namespace {

// A base64 WebSocket key of 16 bytes is 24 characters; the library keeps it in a
// buffer of that size and refuses anything longer.
constexpr std::size_t kMaxKeyLength = 24;

// Only the first header of that name is read, and an absent header counts the same as one without
// the token.
bool has_token(const UpgradeRequest& request, http::field name, std::string_view token) {
  auto it = request.find(name);
  return it != request.end() && http::token_list{it->value()}.exists(token);
}

}  // namespace

HandshakeProblem handshake_problem(const UpgradeRequest& request) {
  // Beast encodes the version as 10 times major plus minor, so 11 means HTTP/1.1 and an HTTP/1.0
  // request (10) is malformed.
  if (request.version() != 11 || request.method() != http::verb::get) return HandshakeProblem::malformed;
  if (request.find(http::field::host) == request.end()) return HandshakeProblem::malformed;
  if (!has_token(request, http::field::connection, "upgrade")) return HandshakeProblem::malformed;
  if (!has_token(request, http::field::upgrade, "websocket")) return HandshakeProblem::malformed;
  auto key = request.find(http::field::sec_websocket_key);
  // The key is checked before the version, so a request with a bad key and version 8 gets 400, not
  // 426.
  if (key == request.end() || key->value().empty() || key->value().size() > kMaxKeyLength)
    return HandshakeProblem::malformed;
  auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end()) return HandshakeProblem::malformed;
  // A missing version header is malformed (400); only one that is present but not 13 asks for the
  // 426.
  if (version->value() != "13") return HandshakeProblem::bad_version;
  return HandshakeProblem::none;
}

std::optional<std::string_view> request_origin(const UpgradeRequest& request) {
  auto it = request.find(http::field::origin);
  if (it == request.end()) return std::nullopt;
  // The view points into the request's own header storage, so it must not outlive `request`.
  return std::string_view(it->value().data(), it->value().size());
}

ClientAddress upgrade_client(const UpgradeRequest& request, std::string_view peer,
                             const limits::TrustedProxies& trusted) {
  // Every header of that name is collected, in order, because a forwarding chain can be split
  // across repeated headers.
  const auto values = [&](std::string_view name) {
    std::vector<std::string_view> out;
    for (auto [it, end] = request.equal_range(name); it != end; ++it)
      out.emplace_back(it->value().data(), it->value().size());
    return out;
  };
  return limits::client_address(peer, values("X-Forwarded-For"), values("Forwarded"), trusted);
}

void note_refusal(base::RefusedUpgrade why, const UpgradeRequest& request, std::string_view peer,
                  const limits::TrustedProxies& trusted) {
  // The client key is found the same way as for the limits, so a refusal is logged under the
  // address its permits would have counted against.
  base::upgrade_refused(why, request_origin(request), upgrade_client(request, peer, trusted).key);
}

Refusal refusal(http::status status, const UpgradeRequest& request) {
  Refusal res{status, request.version()};
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

Refusal handshake_refusal(HandshakeProblem problem, const UpgradeRequest& request) {
  if (problem == HandshakeProblem::bad_version) {
    auto res = refusal(http::status::upgrade_required, request);
    // Naming 13 tells the client which version to retry with.
    res.set(http::field::sec_websocket_version, "13");
    return res;
  }
  return refusal(http::status::bad_request, request);
}

}  // namespace qv::transport
