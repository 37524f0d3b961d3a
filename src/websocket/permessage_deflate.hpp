#pragma once
// Negotiation of permessage-deflate (RFC 7692) from a browser's
// Sec-WebSocket-Extensions header. The relay compresses every message on its own
// (server_no_context_takeover), so the compressed form of one broadcast is the same
// for every receiver; it asks browsers to do the same and to use a small window,
// so inflating a message needs little memory and nothing is kept between messages.
#include <optional>
#include <string>
#include <string_view>

namespace qv::websocket {

// The window the relay asks browsers to compress with, when their offer lets it choose.
inline constexpr int kClientWindowBits = 10;

struct DeflateAgreement {
  // Bits of the window browsers compress with; 15 when the offer did not let the
  // relay choose. Inflating needs a window of this size, for one message at a time.
  int client_window_bits = 15;
  bool client_window_named = false;  // the answer names client_max_window_bits
  // The offer named server_max_window_bits (15, the only value accepted): an
  // accepted offer with it is answered with it.
  bool server_window_named = false;
};

// The first acceptable permessage-deflate offer of the header, if any. An offer
// with an unknown or repeated parameter, a malformed value, or one asking the relay
// for a window under 32 KiB is declined, as RFC 7692 requires or allows.
std::optional<DeflateAgreement> negotiate_deflate(std::string_view extensions);

// The Sec-WebSocket-Extensions value answering an accepted offer.
std::string deflate_response(const DeflateAgreement& agreement);

}  // namespace qv::websocket
