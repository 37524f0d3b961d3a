/*
 * Parses, prints and classifies IPv4 addresses held as one 32-bit host-order value. The range
 * tests share in_range, which keeps only the prefix bits before comparing.
 */
#include "lan/ipv4.hpp"

namespace qv::lan {

namespace {
bool in_range(Ipv4 a, std::uint32_t network, int prefix) {
  // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined; for prefix 12
  // the mask is 0xFFF00000.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a.value & mask) == network;
}
}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned octet = 0;
    // Reads at most three digits per octet: "1234.0.0.1" reads 123, then finds '4' where a dot
    // must be and fails.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || octet > 255) return std::nullopt;
    // "01" is refused like any other ambiguous octet.
    if (i - start > 1 && text[start] == '0') return std::nullopt;
    value = (value << 8) | octet;
    ++octets;
    if (octets == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  // Any text after the fourth octet, such as ":80", is refused.
  if (i != text.size()) return std::nullopt;
  return Ipv4{value};
}

std::string to_string(Ipv4 a) {
  return std::to_string(a.value >> 24) + "." + std::to_string((a.value >> 16) & 255) + "." +
         std::to_string((a.value >> 8) & 255) + "." + std::to_string(a.value & 255);
}

bool is_lan_candidate(Ipv4 a) {
  return in_range(a, 0x0A000000, 8) || in_range(a, 0xAC100000, 12) ||
         in_range(a, 0xC0A80000, 16) || in_range(a, 0xA9FE0000, 16);
}

bool is_loopback(Ipv4 a) { return in_range(a, 0x7F000000, 8); }

bool is_allowed_lan_address(Ipv4 a) { return is_lan_candidate(a) || is_loopback(a); }

}  // namespace qv::lan
