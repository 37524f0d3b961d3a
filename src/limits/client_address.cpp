/*
 * Works out the address an upgrade is counted under. Text is parsed into IpAddress, with
 * IPv4-mapped IPv6 folded into IPv4, and trusted proxy networks come from a comma list.
 * client_address reads a forwarding header only when the socket peer lies in one of those
 * networks. It walks that header's hops from the right, stopping at the first entry that is no
 * address or no trusted proxy. The address found becomes two keys: the address or its IPv6 /64,
 * and the IPv6 /48.
 */
#include "limits/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qv::limits {

namespace {

// The first twelve bytes of an IPv4-mapped address (::ffff:a.b.c.d), so both spellings of one
// client get one key.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A plain comma-separated list (X-Forwarded-For, the trusted proxy list): no
// quoting, so nothing one entry holds can run into the next.
std::vector<std::string_view> split_list(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // A trailing or doubled comma still yields an empty entry, which callers skip: "a, b," gives
  // "a", "b", "".
  for (std::size_t comma; (comma = text.find(',', start)) != std::string_view::npos; start = comma + 1)
    parts.push_back(trim(text.substr(start, comma - start)));
  parts.push_back(trim(text.substr(start)));
  return parts;
}

// The elements of one Forwarded field, left to right, split at commas outside
// quoted strings (a "for=" value may quote a bracketed IPv6 address and port).
// Quotes are paired from the right end, where the nearest proxy's well-formed
// elements are: an unbalanced quote a client sent then hides only what lies left
// of it, never the element a proxy appended behind it.
std::vector<std::string_view> forwarded_elements(std::string_view field) {
  std::vector<std::string_view> elements;
  bool quoted = false;
  std::size_t end = field.size();
  for (std::size_t i = field.size(); i-- > 0;) {
    if (field[i] == '"') quoted = !quoted;
    if (field[i] == ',' && !quoted) {
      elements.push_back(trim(field.substr(i + 1, end - i - 1)));
      end = i;
    }
  }
  elements.push_back(trim(field.substr(0, end)));
  std::reverse(elements.begin(), elements.end());
  return elements;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// One hop as proxies write it: "192.0.2.1", "192.0.2.1:4711", "2001:db8::1" or
// "[2001:db8::1]:4711".
std::optional<IpAddress> parse_node(std::string_view node) {
  node = trim(node);
  if (node.starts_with('[')) {
    const auto close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = node.substr(close + 1);
    // Anything after the bracket other than a colon-led port, such as "[::1]x", rejects the node.
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    auto ip = parse_ip(node.substr(1, close - 1));
    if (!ip || ip->v4) return std::nullopt;  // brackets hold IPv6 only
    return ip;
  }
  // One colon: IPv4 with a port; more: bare IPv6.
  if (std::count(node.begin(), node.end(), ':') == 1) node = node.substr(0, node.find(':'));
  return parse_ip(node);
}

// The "for=" value of one Forwarded element, quotes removed.
std::string_view forwarded_for(std::string_view element) {
  std::size_t start = 0;
  // The `<=` lets the pair after the last semicolon be examined. An element without "for" yields
  // an empty view, which parse_node rejects.
  while (start <= element.size()) {
    std::size_t end = element.find(';', start);
    if (end == std::string_view::npos) end = element.size();
    const std::string_view pair = trim(element.substr(start, end - start));
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && ascii_iequals(trim(pair.substr(0, equals)), "for")) {
      std::string_view value = trim(pair.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  // 45 characters is the longest IPv6 text, an IPv4-suffixed form. The 46-byte buffer leaves room
  // for the terminator inet_pton needs.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[46];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress ip;
  // No colon means IPv4: inet_pton fills the first four bytes, and the rest stay zero.
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buffer, ip.bytes.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, buffer, v6.data()) != 1) return std::nullopt;
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) {
    std::copy(v6.begin() + 12, v6.end(), ip.bytes.begin());
    ip.v4 = true;
    return ip;
  }
  ip.bytes = v6;
  ip.v4 = false;
  return ip;
}

bool is_loopback(const IpAddress& address) {
  if (address.v4) return address.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopback6;
}

bool Network::contains(const IpAddress& address) const {
  if (address.v4 != base.v4) return false;
  int bits = prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    // Each byte is compared under the bits still counted. A /20 compares bytes 0 and 1 whole, then
    // byte 2 under 0xf0 (20-16=4 bits). Prefix 0 matches every address of the family, and
    // addresses of the other family never match.
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((address.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

bool TrustedProxies::contains(const IpAddress& address) const {
  return std::any_of(networks.begin(), networks.end(), [&](const Network& n) { return n.contains(address); });
}

std::optional<TrustedProxies> parse_trusted_proxies(std::string_view text, std::string* bad_entry) {
  TrustedProxies proxies;
  for (std::string_view entry : split_list(text)) {
    // Blank text or doubled commas are skipped, so an empty setting gives an empty proxy list.
    if (entry.empty()) continue;
    const auto fail = [&] {
      if (bad_entry) *bad_entry = std::string(entry);
      return std::nullopt;
    };
    const auto slash = entry.find('/');
    auto ip = parse_ip(entry.substr(0, slash));
    // A zone such as "fe80::1%eth0" is refused here, although parse_ip would drop it.
    if (!ip || entry.substr(0, slash).find('%') != std::string_view::npos) return fail();
    Network network{*ip, ip->v4 ? 32 : 128};
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      int prefix = -1;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
          prefix > network.prefix)
        return fail();
      network.prefix = prefix;
    }
    proxies.networks.push_back(network);
  }
  return proxies;
}

std::string address_key(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.v4) {
    inet_ntop(AF_INET, address.bytes.data(), text, sizeof text);
    return text;
  }
  std::array<std::uint8_t, 16> network{};
  // Only the first eight bytes are kept, so 2001:db8:1:2::5 and 2001:db8:1:2::9 share
  // "2001:db8:1:2::/64".
  std::copy_n(address.bytes.begin(), 8, network.begin());
  inet_ntop(AF_INET6, network.data(), text, sizeof text);
  return std::string(text) + "/64";
}

std::string network_key(const IpAddress& address) {
  if (address.v4) return {};
  char text[INET6_ADDRSTRLEN] = {};
  std::array<std::uint8_t, 16> network{};
  // Six bytes are 48 bits: 2001:db8:1:2::5 gives "2001:db8:1::/48".
  std::copy_n(address.bytes.begin(), 6, network.begin());
  inet_ntop(AF_INET6, network.data(), text, sizeof text);
  return std::string(text) + "/48";
}

std::optional<ClientAddressHeader> parse_client_address_header(std::string_view text) {
  text = trim(text);
  if (ascii_iequals(text, "x-forwarded-for")) return ClientAddressHeader::x_forwarded_for;
  if (ascii_iequals(text, "forwarded")) return ClientAddressHeader::forwarded;
  return std::nullopt;
}

ClientAddress client_address(std::string_view peer, std::span<const std::string_view> x_forwarded_for,
                             std::span<const std::string_view> forwarded, const TrustedProxies& trusted) {
  const auto peer_ip = parse_ip(peer);
  if (!peer_ip) return {std::string(peer), true};  // not expected from a socket; counted as it stands
  if (trusted.empty()) return {address_key(*peer_ip), !is_loopback(*peer_ip), network_key(*peer_ip)};
  if (!trusted.contains(*peer_ip)) return {address_key(*peer_ip), true, network_key(*peer_ip)};

  // Hops nearest the client first, as proxies append them.
  std::vector<std::string_view> hops;
  if (trusted.header == ClientAddressHeader::x_forwarded_for) {
    for (std::string_view field : x_forwarded_for)
      for (std::string_view hop : split_list(field))
        if (!hop.empty()) hops.push_back(hop);
  } else {
    for (std::string_view field : forwarded)
      for (std::string_view element : forwarded_elements(field))
        if (!element.empty()) hops.push_back(forwarded_for(element));
  }
  IpAddress client = *peer_ip;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto ip = parse_node(*hop);
    if (!ip) break;
    client = *ip;
    if (!trusted.contains(*ip)) break;
  }
  return {address_key(client), true, network_key(client)};
}

}  // namespace qv::limits
