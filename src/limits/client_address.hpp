#pragma once
// Who is behind a WebSocket upgrade, as the per-address limits count it: the
// peer's own address, or, when the peer is a reverse proxy the operator listed,
// the client address that proxy reports in the one header it writes
// (X-Forwarded-For or Forwarded). Headers from anyone else are never believed: a
// client could name any address in them.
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

// The header the trusted proxies write the client's address into. The other one
// is left as the client sent it, so it is never read: a proxy that writes only
// Forwarded passes a client's own X-Forwarded-For through untouched.
enum class ClientAddressHeader { x_forwarded_for, forwarded };

// QUORVANTIS_CLIENT_ADDRESS_HEADER: "x-forwarded-for" or "forwarded", in any
// letter case (header names have none), blanks around it ignored.
std::optional<ClientAddressHeader> parse_client_address_header(std::string_view text);

struct TrustedProxies {
  std::vector<Network> networks;
  ClientAddressHeader header = ClientAddressHeader::x_forwarded_for;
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

// The wider caps' key: an IPv6 address's /48 ("2001:db8:1::/48"); empty for IPv4,
// where one address is all a subscriber gets.
std::string network_key(const IpAddress& address);

// One upgrade's client address.
// - No trusted proxy configured: the peer; a loopback peer is not counted (a
//   proxy on the same host limits its clients itself).
// - A peer that is not a trusted proxy: the peer, whatever headers it sent.
// - A trusted proxy: the hops of the header `trusted.header` names (every field,
//   in order; X-Forwarded-For as the plain comma-separated list it is, Forwarded
//   by its "for=" values), read from the right end, the entries the nearest
//   proxies wrote, past every trusted proxy: the first address that is not one is
//   the client. An entry that is no address ("unknown", a hidden name, garbage)
//   ends the walk at the hop that wrote it. With every entry a trusted proxy, the
//   leftmost is the client. Nothing a client writes left of a proxy's entry (a
//   stray quote included) changes what the walk reads right of it.
ClientAddress client_address(std::string_view peer, std::span<const std::string_view> x_forwarded_for,
                             std::span<const std::string_view> forwarded, const TrustedProxies& trusted);

}  // namespace qv::limits
