/*
 * Chooses a permessage-deflate agreement from a Sec-WebSocket-Extensions header. split breaks the
 * header into offers at commas, then each offer into parameters at semicolons, ignoring separators
 * inside quotes. accept_offer checks every parameter by case-insensitive name and fills in a
 * DeflateAgreement, or declines the offer. negotiate_deflate returns the first offer that passes.
 * deflate_response writes the answer from that agreement and always asks for no context takeover
 * on both sides.
 */
#include "websocket/permessage_deflate.hpp"

#include <algorithm>
#include <vector>

namespace qv::websocket {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII case is folded: 'A' to 'Z' gain 32 to become lower case, and every other
           // byte must match exactly.
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Splits on `sep` outside double quotes.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A quote flips the state, so in x="a,b",y the comma inside the quotes stays in the first
    // part.
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == sep && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last separator is always pushed, so an empty input gives one empty part and
  // "a," gives "a" and "".
  parts.push_back(s.substr(start));
  return parts;
}

// A window size of 8 to 15 bits, written as digits, possibly quoted.
std::optional<int> window_bits(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty() || value.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // A leading zero such as "09" is rejected; a lone "0" passes here and fails the range check
  // below.
  if (value.size() == 2 && value[0] == '0') return std::nullopt;
  if (n < 8 || n > 15) return std::nullopt;
  return n;
}

std::optional<DeflateAgreement> accept_offer(const std::vector<std::string_view>& params) {
  DeflateAgreement agreement;
  bool seen_server_nct = false, seen_client_nct = false, seen_server_bits = false, seen_client_bits = false;
  for (std::size_t i = 1; i < params.size(); ++i) {
    const std::string_view param = trim(params[i]);
    const auto eq = param.find('=');
    const std::string_view name = trim(param.substr(0, eq));
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? trim(param.substr(eq + 1)) : std::string_view();
    if (same_token(name, "server_no_context_takeover") || same_token(name, "client_no_context_takeover")) {
      bool& seen = same_token(name, "server_no_context_takeover") ? seen_server_nct : seen_client_nct;
      // A value on either flag, or the same flag a second time, declines the whole offer.
      if (seen || has_value) return std::nullopt;
      seen = true;
    } else if (same_token(name, "server_max_window_bits")) {
      if (seen_server_bits) return std::nullopt;
      seen_server_bits = true;
      const auto bits = window_bits(value);
      // The relay compresses each message once for every receiver, with the full window.
      if (!bits || *bits != 15) return std::nullopt;
      agreement.server_window_named = true;
    } else if (same_token(name, "client_max_window_bits")) {
      if (seen_client_bits) return std::nullopt;
      seen_client_bits = true;
      if (has_value) {
        const auto bits = window_bits(value);
        if (!bits) return std::nullopt;
        // The browser's limit caps the window: an offer of 12 gives min(12, 10) = 10, and an offer
        // of 9 gives 9.
        agreement.client_window_bits = std::min(*bits, kClientWindowBits);
      } else {
        // A bare client_max_window_bits lets the relay choose, so it takes its own small window.
        agreement.client_window_bits = kClientWindowBits;
      }
      agreement.client_window_named = true;
    } else {
      return std::nullopt;
    }
  }
  return agreement;
}

}  // namespace

std::optional<DeflateAgreement> negotiate_deflate(std::string_view extensions) {
  for (std::string_view offer : split(extensions, ',')) {
    const auto params = split(offer, ';');
    // params always has at least one part, because split always pushes the tail. Offers of other
    // extensions are skipped.
    if (!same_token(trim(params[0]), "permessage-deflate")) continue;
    if (auto agreement = accept_offer(params)) return agreement;
  }
  return std::nullopt;
}

std::string deflate_response(const DeflateAgreement& agreement) {
  std::string out = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
  if (agreement.server_window_named) out += "; server_max_window_bits=15";
  if (agreement.client_window_named)
    out += "; client_max_window_bits=" + std::to_string(agreement.client_window_bits);
  return out;
}

}  // namespace qv::websocket
