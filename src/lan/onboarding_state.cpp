/*
 * Derives the relay's public links from its address and ports, encodes one value for a form query,
 * and composes the start-up banner from a finished OnboardingState.
 */
#include "lan/onboarding_state.hpp"

#include "front/product_site.hpp"

namespace qv::lan {

// Letters, digits and * - . _ pass unchanged and a space becomes '+'. Every other byte, including
// each byte of a multibyte UTF-8 character, becomes %XX in upper-case hex: ':' (0x3A) has high
// nibble 3 and low nibble 10, giving "%3A".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

RelayLinks relay_links(Ipv4 address, std::uint16_t http_port, std::uint16_t tls_port) {
  RelayLinks l;
  const std::string host = to_string(address);
  l.onboarding_url = "http://" + host + ":" + std::to_string(http_port) + "/";
  l.relay_url = "wss://" + host + ":" + std::to_string(tls_port) + "/rooms";
  l.launch_url = std::string(front::kProductSiteRootUrl) + "?relay-v=1&relay=" + form_urlencode(l.relay_url);
  // This is always the loopback address, whatever `address` is, so the host controls link built on
  // it opens only on this computer.
  l.local_origin = "http://127.0.0.1:" + std::to_string(http_port);
  return l;
}

std::string banner_text(const OnboardingState& s) {
  return "\nQuorvantis LAN relay\nDevice setup: " + s.onboarding_url +
         "\nSecure relay: " + s.relay_url + "\nHost controls: " + host_controls_url(s) +
         "\nCA SHA-256: " + s.fingerprint +
         "\n\nScan the setup page QR on each device and follow its certificate instructions.\n"
         "Push-to-talk and notifications are disabled. Keep this window open; Ctrl+C exits.\n\n";
}

}  // namespace qv::lan
