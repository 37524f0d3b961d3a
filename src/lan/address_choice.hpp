#pragma once
// Which address of this machine the household's devices will use. The address is
// remembered in address.txt so that a restart keeps the certificate and the links
// that devices already know, and the console asks only when nothing settles it.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/ipv4.hpp"
#include "lan/outcome.hpp"

namespace qv::lan {

struct InterfaceAddress {
  std::string name;
  Ipv4 address;
};

inline constexpr std::string_view kNoLanInterface =
    "No private IPv4 LAN interface found. Connect to your home network, or specify --lan-ip.";
inline constexpr std::string_view kChooseListed = "Choose a listed address";
inline constexpr std::string_view kNotPrivate =
    "LAN mode requires a private, link-local or loopback IPv4 address";

// Private and link-local addresses of `interfaces`, sorted by address (stable, so
// the first-listed interface of a shared address wins), duplicates removed.
std::vector<InterfaceAddress> lan_candidates(std::vector<InterfaceAddress> interfaces);

// Every IPv4 address of every interface of this machine, as the system lists them.
Outcome<std::vector<InterfaceAddress>> machine_interfaces();

// The numbered prompt: lists the candidates on `out` and reads answers from `in`
// until one is a listed number or empty (the first); a wrong answer asks again.
Outcome<Ipv4> prompt_for_address(const std::vector<InterfaceAddress>& candidates,
                                 std::istream& in, std::ostream& out);

// What the console says after a wrong answer before it asks again.
std::string prompt_retry_hint(std::string_view answer, std::size_t count);

// The line that says a remembered address was taken without asking, and how to
// choose another.
std::string remembered_address_note(Ipv4 address, const std::filesystem::path& state_dir);

// kNotPrivate with the way out, for an address given with --lan-ip.
std::string not_private_error(Ipv4 address);

// The whole choice: "--lan-ip", then a remembered address that is still a
// candidate, then the prompt; the result must lie in an allowed range.
Outcome<Ipv4> choose_lan_address(std::optional<Ipv4> lan_ip,
                                 const std::filesystem::path& state_dir,
                                 const std::vector<InterfaceAddress>& interfaces,
                                 std::istream& in, std::ostream& out);

// The same on this machine's interfaces and console.
Outcome<Ipv4> choose_lan_address(std::optional<Ipv4> lan_ip,
                                 const std::filesystem::path& state_dir);

// Unsigned decimal reading with the standard error texts (empty, invalid digit,
// too large); one leading "+" is accepted.
Outcome<unsigned long long> parse_unsigned(std::string_view text, unsigned long long max);

// Unicode white space trimmed from both ends (ASCII and the common wide blanks).
std::string_view trim_blanks(std::string_view text);

}  // namespace qv::lan
