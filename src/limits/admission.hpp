#pragma once
// Who may open the WebSocket endpoint: the checks of an upgrade request that come
// before a connection permit is taken, in the order browsers observe them.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::limits {

enum class Admission {
  admit,          // go on: take a permit, then switch protocols
  not_accepting,  // the host stopped the relay: 503
  bad_origin,     // Origin missing, not visible ASCII, or not allowed: 403
};

// Visible ASCII (0x20-0x7E) and tab only: what a header value may hold to be
// compared as text at all.
bool origin_text_valid(std::string_view origin);

// The Origin must equal one allowed entry byte for byte. No normalisation (case,
// trailing slash, default port): an origin is a security boundary, and a lenient
// comparison would admit pages nobody listed. An empty list admits nobody.
bool origin_allowed(std::optional<std::string_view> origin, std::span<const std::string> allowed);

Admission admission(bool accepting, std::optional<std::string_view> origin,
                    std::span<const std::string> allowed);

}  // namespace qv::limits
