#pragma once
// The HTTP side of the WebSocket endpoint: whether a request is a well-formed
// WebSocket handshake, and the bare responses that refuse one.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <optional>
#include <string_view>

#include "base/outbound.hpp"
#include "base/relay_counters.hpp"
#include "limits/client_address.hpp"
#include "transport/websocket_endpoint.hpp"

namespace qv::transport {

enum class HandshakeProblem {
  none,
  malformed,    // not a WebSocket handshake: 400
  bad_version,  // a WebSocket version other than 13: 426 naming 13
};

// The same rules the WebSocket library applies when it accepts. They are checked
// before anything else so that a malformed request never reaches the origin
// check, and so that nothing the library would refuse is admitted past it.
HandshakeProblem handshake_problem(const UpgradeRequest& request);

// The first Origin header, if any.
std::optional<std::string_view> request_origin(const UpgradeRequest& request);

// Who the upgrade comes from, for the per-address limits: `peer` is the socket's
// remote address; the forwarding headers count only from a trusted proxy.
ClientAddress upgrade_client(const UpgradeRequest& request, std::string_view peer,
                             const limits::TrustedProxies& trusted);

// Counts a refused upgrade by its reason and logs it with the Origin the page sent
// and the client it came from (`peer` and the trusted proxies, as for the limits).
void note_refusal(base::RefusedUpgrade why, const UpgradeRequest& request, std::string_view peer,
                  const limits::TrustedProxies& trusted);

using Refusal = boost::beast::http::response<boost::beast::http::empty_body>;

// An empty response of `status` that also ends the HTTP connection: the stream
// was handed over for the upgrade and is not served further.
Refusal refusal(boost::beast::http::status status, const UpgradeRequest& request);
Refusal handshake_refusal(HandshakeProblem problem, const UpgradeRequest& request);

}  // namespace qv::transport
