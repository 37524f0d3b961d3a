#pragma once
// IPv4 addresses as home relay mode handles them: dotted quads on the command
// line and in address.txt, and the private ranges it may serve on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::lan {

struct Ipv4 {
  std::uint32_t value = 0;  // host byte order: 10.0.0.5 is 0x0A000005
  auto operator<=>(const Ipv4&) const = default;
};

inline constexpr std::string_view kIpv4ParseError = "invalid IPv4 address syntax";

// Four decimal octets 0-255 separated by dots, nothing else (no blanks, no
// leading "+", at most three digits per octet).
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string to_string(Ipv4 address);

// 10/8, 172.16/12, 192.168/16 and 169.254/16: what a home network hands out.
bool is_lan_candidate(Ipv4 address);
bool is_loopback(Ipv4 address);
// A candidate range or loopback: where home relay mode agrees to listen.
bool is_allowed_lan_address(Ipv4 address);

}  // namespace qv::lan
