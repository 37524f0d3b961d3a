/*
 * Picks the IPv4 address of this machine that the relay will serve on. choose_lan_address settles
 * it in this order: an explicit --lan-ip value, then the address in address.txt if lan_candidates
 * still lists it, then a numbered console prompt. Whichever wins must also pass
 * is_allowed_lan_address. machine_interfaces supplies the raw list, and lan_candidates filters,
 * sorts and dedupes it. prompt_for_address reads each answer through trim_blanks and
 * parse_unsigned. The five-argument overload takes the interface list and both streams as
 * parameters, so it never touches the real system.
 */
#include "lan/address_choice.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "lan/state_files.hpp"

namespace qv::lan {

namespace {

// Space plus the bytes tab through carriage return. The check is per byte, and none of these
// values occurs inside a multi-byte UTF-8 sequence.
bool is_ascii_blank(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Unicode white space beyond ASCII, UTF-8 encoded.
constexpr std::string_view kWideBlanks[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Length of a wide blank at the start of `s`, or 0.
std::size_t wide_blank_prefix(std::string_view s) {
  // Returns the matched entry's byte length, so the caller drops the whole multi-byte sequence at
  // once.
  for (auto w : kWideBlanks)
    if (s.starts_with(w)) return w.size();
  return 0;
}
// Length of a wide blank at the end of `s`, or 0.
std::size_t wide_blank_suffix(std::string_view s) {
  for (auto w : kWideBlanks)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

// Strips from the front until a byte is neither an ASCII blank nor the start of a wide blank, then
// does the same from the back. The result is a view into `text` and must not outlive it. Example:
// "  3\r\n" gives "3".
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty()) {
    if (is_ascii_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    else if (auto n = wide_blank_prefix(text)) text.remove_prefix(n);
    else break;
  }
  while (!text.empty()) {
    if (is_ascii_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    else if (auto n = wide_blank_suffix(text)) text.remove_suffix(n);
    else break;
  }
  return text;
}

// Accepts only digits after one optional '+', so callers must trim first; "-1" and " 1" both fail
// as invalid digits. With max 255, "256" reaches value 25 and d 6; since (255-6)/10 = 24 < 25, it
// is too large. For "255", (255-5)/10 = 25 is not below 25, so 255 is accepted.
Outcome<unsigned long long> parse_unsigned(std::string_view text, unsigned long long max) {
  using R = Outcome<unsigned long long>;
  if (text.empty()) return R::fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" leaves no digits and counts as an invalid digit, not as empty.
  if (digits.empty()) return R::fail("invalid digit found in string");
  unsigned long long value = 0;
  bool too_large = false;
  // Scanning continues after an overflow, so a bad character later in the text still reports
  // "invalid digit". Example: "999x" with max 9.
  for (char c : digits) {
    if (c < '0' || c > '9') return R::fail("invalid digit found in string");
    unsigned d = static_cast<unsigned>(c - '0');
    if (value > (max - d) / 10) too_large = true;
    else value = value * 10 + d;
  }
  if (too_large) return R::fail("number too large to fit in target type");
  return R::ok(value);
}

// Drops the addresses is_lan_candidate rejects, then sorts by address. stable_sort keeps input
// order among equal addresses and std::unique keeps the first of each run, so the earlier-listed
// interface name survives.
std::vector<InterfaceAddress> lan_candidates(std::vector<InterfaceAddress> interfaces) {
  std::erase_if(interfaces, [](const InterfaceAddress& i) { return !is_lan_candidate(i.address); });
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const auto& a, const auto& b) { return a.address < b.address; });
  interfaces.erase(std::unique(interfaces.begin(), interfaces.end(),
                               [](const auto& a, const auto& b) { return a.address == b.address; }),
                   interfaces.end());
  return interfaces;
}

Outcome<std::vector<InterfaceAddress>> machine_interfaces() {
  using R = Outcome<std::vector<InterfaceAddress>>;
  ifaddrs* list = nullptr;
  // On failure there is no list to free; the errno text becomes the error.
  if (::getifaddrs(&list) != 0) return R::fail(std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Only IPv4 entries are kept; interfaces without an address are skipped.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // ntohl gives Ipv4 the address in host order, and a missing interface name becomes "".
    // Repeated addresses are kept here; lan_candidates removes them.
    out.push_back({i->ifa_name ? i->ifa_name : "", Ipv4{ntohl(sin->sin_addr.s_addr)}});
  }
  ::freeifaddrs(list);
  return R::ok(std::move(out));
}

// Precondition: `candidates` is not empty, because an empty answer returns front().
// choose_lan_address checks this before calling. The numbers shown are 1-based.
Outcome<Ipv4> prompt_for_address(const std::vector<InterfaceAddress>& candidates,
                                 std::istream& in, std::ostream& out) {
  using R = Outcome<Ipv4>;
  out << "Choose the home-network address your players can reach:\n";
  for (std::size_t i = 0; i < candidates.size(); ++i)
    out << "  " << (i + 1) << ". " << to_string(candidates[i].address) << " ("
        << candidates[i].name << ")\n";
  // A slip of the keyboard ("wifi", "3") asks again instead of ending the relay:
  // the person is right there, and starting over means typing the command again.
  bool answered_wrong = false;
  while (true) {
    out << "Address number [1]: " << std::flush;
    std::string line;
    // At end of input `line` stays empty, so a first read that finds no input takes the first
    // candidate, just like pressing Enter.
    const bool got_line = static_cast<bool>(std::getline(in, line));
    // bad() signals a stream failure, which differs from simply running out of input.
    if (in.bad()) return R::fail("Cannot read the answer from the console");
    // Nobody is left to answer once the input ends: after a wrong answer that
    // must not quietly become the first address.
    if (!got_line && answered_wrong) return R::fail(std::string(kChooseListed));
    std::string_view answer = trim_blanks(line);
    if (answer.empty()) return R::ok(candidates.front().address);
    // "+2" is read as 2, while "0" and numbers above the list size fail the range test below;
    // every failure re-asks.
    auto number = parse_unsigned(answer, ~0ULL);
    if (number && *number >= 1 && *number <= candidates.size()) return R::ok(candidates[*number - 1].address);
    out << prompt_retry_hint(answer, candidates.size()) << std::flush;
    answered_wrong = true;
  }
}

// Example: count 3 and answer "wifi" give "\"wifi\" is not one of the numbers above. Type a number
// from 1 to 3, or just press Enter for 1."
std::string prompt_retry_hint(std::string_view answer, std::size_t count) {
  std::string hint = "\"" + std::string(answer) + "\" is not one of the numbers above. ";
  if (count == 1) return hint + "Type 1, or just press Enter.\n";
  return hint + "Type a number from 1 to " + std::to_string(count) + ", or just press Enter for 1.\n";
}

std::string remembered_address_note(Ipv4 address, const std::filesystem::path& state_dir) {
  return "Using " + to_string(address) + ", the address remembered in " + (state_dir / "address.txt").string() +
         ". To choose another, start with --lan-ip ADDRESS, or delete that file.\n";
}

std::string not_private_error(Ipv4 address) {
  return std::string(kNotPrivate) + ". " + to_string(address) +
         " is not one: start without --lan-ip to choose one of this computer's home-network addresses.";
}

// --lan-ip skips the candidate test but not the final range check. A remembered address that no
// interface holds now, or that does not parse, falls through to the prompt without a message.
Outcome<Ipv4> choose_lan_address(std::optional<Ipv4> lan_ip,
                                 const std::filesystem::path& state_dir,
                                 const std::vector<InterfaceAddress>& interfaces,
                                 std::istream& in, std::ostream& out) {
  using R = Outcome<Ipv4>;
  const auto candidates = lan_candidates(interfaces);
  std::optional<Ipv4> chosen = lan_ip;
  if (!chosen) {
    // A missing or unreadable address.txt yields nothing here and counts as no remembered address.
    if (auto text = read_text_file(state_dir / "address.txt")) {
      auto remembered = parse_ipv4(trim_blanks(*text));
      const bool still_here = remembered && std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
                                return c.address == *remembered;
                              });
      if (still_here) {
        chosen = remembered;
        // Said aloud, so a person who moved networks or wants another address
        // knows why nothing was asked and how to change it.
        out << remembered_address_note(*chosen, state_dir) << std::flush;
      }
    }
  }
  if (!chosen) {
    // The prompt needs at least one candidate; without one this error ends the choice.
    if (candidates.empty()) return R::fail(std::string(kNoLanInterface));
    auto answer = prompt_for_address(candidates, in, out);
    if (!answer) return answer;
    chosen = *answer;
  }
  // Every source is checked here, including the remembered address and the prompt's choice.
  if (!is_allowed_lan_address(*chosen)) return R::fail(not_private_error(*chosen));
  return R::ok(*chosen);
}

// Runs on the real interface list with std::cin and std::cout. A getifaddrs failure ends the call
// before any choice is made.
Outcome<Ipv4> choose_lan_address(std::optional<Ipv4> lan_ip,
                                 const std::filesystem::path& state_dir) {
  auto interfaces = machine_interfaces();
  if (!interfaces) return Outcome<Ipv4>::fail(interfaces.error);
  return choose_lan_address(lan_ip, state_dir, *interfaces, std::cin, std::cout);
}

}  // namespace qv::lan
