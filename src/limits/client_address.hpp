#pragma once
// Who is behind a WebSocket upgrade, as the per-address limits count it: the
// peer's own address, or, when the peer is a reverse proxy the operator listed,
// the client address that proxy reports in X-Forwarded-For or Forwarded. Headers
// from anyone else are never believed: a client could name any address in them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/outbound.hpp"

namespace qv::limits {

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address is held as the IPv4 one.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = true;
  bool operator==(const IpAddress&) const = default;
};

// Dotted IPv4 or textual IPv6 (a zone such as "%eth0" is ignored).
std::optional<IpAddress> parse_ip(std::string_view text);
bool is_loopback(const IpAddress& address);

// An address and the number of its leading bits that count.
struct Network {
  IpAddress base;
  int prefix = 32;
  bool contains(const IpAddress& address) const;
};

struct TrustedProxies {
  std::vector<Network> networks;
  bool empty() const { return networks.empty(); }
  bool contains(const IpAddress& address) const;
};

// QUORVANTIS_TRUSTED_PROXIES: addresses or networks ("10.0.0.0/8", "::1"),
// separated by commas, blanks around them ignored. Nothing when an entry is not
// one; `bad_entry` then names it.
std::optional<TrustedProxies> parse_trusted_proxies(std::string_view text, std::string* bad_entry = nullptr);

// The per-address limits' key for an address: the address itself, or for IPv6
// its /64 network, which one subscriber line gets whole and can rotate through.
std::string address_key(const IpAddress& address);

// One upgrade's client address.
// - No trusted proxy configured: the peer; a loopback peer is not counted (a
//   proxy on the same host limits its clients itself).
// - A peer that is not a trusted proxy: the peer, whatever headers it sent.
// - A trusted proxy: the X-Forwarded-For list (every field, in order; Forwarded
//   "for=" only when there is no X-Forwarded-For), read from its right end, the
//   entries the nearest proxies wrote, past every trusted proxy: the first
//   address that is not one is the client. An entry that is no address
//   ("unknown", a hidden name, garbage) ends the walk at the hop that wrote it.
//   With every entry a trusted proxy, the leftmost is the client.
ClientAddress client_address(std::string_view peer, std::span<const std::string_view> x_forwarded_for,
                             std::span<const std::string_view> forwarded, const TrustedProxies& trusted);

}  // namespace qv::limits
