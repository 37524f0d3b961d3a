// The client address of an upgrade: which headers are believed, from whom, and
// what the per-address limits count by.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "limits/client_address.hpp"

namespace qv::limits {
namespace {

// Tests the choice of client address that the per-address limits count by. That address is the TCP
// peer, unless the peer is a listed trusted proxy, in which case the forwarding header named in
// the settings is walked from its right end past every trusted hop. Each result is a ClientAddress
// holding a key (an IPv4 address or an IPv6 /64), a flag that says whether the address is counted,
// and the IPv6 /48 as a wider key. The proxies helper parses a trusted-proxy list, records a test
// failure if the list is rejected and falls back to a default TrustedProxies so the case still
// runs.
TrustedProxies proxies(std::string_view text) {
  auto parsed = parse_trusted_proxies(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(TrustedProxies{});
}

TEST(ClientAddress, WhoseHeadersAreBelievedAndWhatIsCounted) {
  struct Case {
    std::string name;
    std::string trusted;
    std::string peer;
    std::vector<std::string_view> xff;
    std::vector<std::string_view> forwarded;
    ClientAddress expected;
  };
  const Case cases[] = {
      // No proxy configured: the peer, loopback not counted, headers ignored.
      {"plain peer", "", "203.0.113.7", {}, {}, {"203.0.113.7", true}},
      {"loopback exempt", "", "127.0.0.1", {}, {}, {"127.0.0.1", false}},
      {"other loopback exempt", "", "127.0.0.53", {}, {}, {"127.0.0.53", false}},
      {"ipv6 loopback exempt", "", "::1", {}, {}, {"::/64", false, "::/48"}},
      {"headers of an untrusted peer ignored", "", "203.0.113.7", {"198.51.100.1"}, {"for=198.51.100.2"},
       {"203.0.113.7", true}},
      {"loopback peer still exempt with headers", "", "127.0.0.1", {"198.51.100.1"}, {}, {"127.0.0.1", false}},
      {"ipv4-mapped peer", "", "::ffff:203.0.113.7", {}, {}, {"203.0.113.7", true}},
      {"ipv6 counted by its /64 and its /48", "", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", {}, {},
       {"2001:db8:1:2::/64", true, "2001:db8:1::/48"}},
      {"zone ignored", "", "fe80::1%eth0", {}, {}, {"fe80::/64", true, "fe80::/48"}},
      // A proxy configured.
      {"proxy reports the client", "127.0.0.1", "127.0.0.1", {"198.51.100.1"}, {}, {"198.51.100.1", true}},
      {"loopback not a listed proxy is counted", "10.0.0.1", "127.0.0.1", {"198.51.100.1"}, {},
       {"127.0.0.1", true}},
      {"client forges the left of the list", "127.0.0.1", "127.0.0.1", {"1.1.1.1, 198.51.100.1"}, {},
       {"198.51.100.1", true}},
      {"chain of trusted proxies skipped", "127.0.0.1, 10.0.0.0/8", "127.0.0.1",
       {"198.51.100.1, 10.1.2.3", "10.9.9.9"}, {}, {"198.51.100.1", true}},
      {"every hop trusted: the leftmost", "127.0.0.1, 10.0.0.0/8", "127.0.0.1", {"10.1.1.1, 10.2.2.2"}, {},
       {"10.1.1.1", true}},
      {"port and brackets", "127.0.0.1", "127.0.0.1", {"[2001:db8::5]:4711"}, {}, {"2001:db8::/64", true, "2001:db8::/48"}},
      {"ipv4 with port", "127.0.0.1", "127.0.0.1", {"198.51.100.1:5555"}, {}, {"198.51.100.1", true}},
      {"unknown hop: the proxy that wrote it", "127.0.0.1, 10.0.0.0/8", "127.0.0.1", {"198.51.100.1, unknown, 10.0.0.2"},
       {}, {"10.0.0.2", true}},
      {"garbage from the proxy itself: the proxy", "127.0.0.1", "127.0.0.1", {"not-an-address"}, {},
       {"127.0.0.1", true}},
      {"no header: the proxy", "127.0.0.1", "127.0.0.1", {}, {}, {"127.0.0.1", true}},
      {"ipv6 network of proxies", "2001:db8:ff::/48", "2001:db8:ff::1", {"192.0.2.9"}, {}, {"192.0.2.9", true}},
      {"mapped proxy address matches ipv4 entry", "127.0.0.1", "::ffff:127.0.0.1", {"192.0.2.9"}, {},
       {"192.0.2.9", true}},
  };
  for (const auto& c : cases) {
    // An empty list text gives no trusted proxies, so the peer's headers are never read. The ::1
    // case shows that IPv6 loopback is keyed by its network yet still exempt.
    const TrustedProxies trusted = proxies(c.trusted);
    EXPECT_EQ(client_address(c.peer, c.xff, c.forwarded, trusted), c.expected) << c.name;
  }
}

// Behind a proxy that writes one header, the other is whatever the client sent:
// only the named one may decide who the client is.
TEST(ClientAddress, OnlyTheHeaderTheProxyWritesCounts) {
  constexpr auto xff = ClientAddressHeader::x_forwarded_for;
  constexpr auto fwd = ClientAddressHeader::forwarded;
  struct Case {
    std::string name;
    ClientAddressHeader header;
    std::vector<std::string_view> xff;
    std::vector<std::string_view> forwarded;
    std::string expected_key;
  };
  const Case cases[] = {
      // X-Forwarded-For named.
      {"xff alone", xff, {"198.51.100.1"}, {}, "198.51.100.1"},
      {"xff beside a forwarded", xff, {"198.51.100.1"}, {"for=192.0.2.60"}, "198.51.100.1"},
      {"forwarded alone is the client's own", xff, {}, {"for=192.0.2.60"}, "127.0.0.1"},
      {"empty xff does not fall to forwarded", xff, {""}, {"for=192.0.2.60"}, "127.0.0.1"},
      {"neither: the proxy", xff, {}, {}, "127.0.0.1"},
      {"several xff fields read as one list", xff, {"203.0.113.9, 198.51.100.1", "192.0.2.60"}, {}, "192.0.2.60"},
      {"empty entries skipped", xff, {"198.51.100.1,, ", ""}, {}, "198.51.100.1"},
      // A quote means nothing in X-Forwarded-For: the entry the proxy appended
      // behind a client's stray quote is still read.
      {"unbalanced quote before the proxy's entry", xff, {"\"203.0.113.9, 198.51.100.1"}, {}, "198.51.100.1"},
      {"unbalanced quote before a chain of proxies", xff, {"\"203.0.113.9, 198.51.100.1, 10.0.0.2"}, {},
       "198.51.100.1"},
      {"quoted entry is no address", xff, {"\"198.51.100.1\""}, {}, "127.0.0.1"},
      // Forwarded named.
      {"forwarded alone", fwd, {}, {"for=192.0.2.60;proto=http;by=203.0.113.43"}, "192.0.2.60"},
      {"forwarded beside an xff", fwd, {"198.51.100.1"}, {"for=192.0.2.60"}, "192.0.2.60"},
      {"xff alone is the client's own", fwd, {"198.51.100.1"}, {}, "127.0.0.1"},
      {"quoted ipv6 with port, any case of for", fwd, {}, {"for=192.0.2.60", "For=\"[2001:db8:cafe::17]:4711\""},
       "2001:db8:cafe::/64"},
      {"elements of one field", fwd, {}, {"for=203.0.113.9, for=192.0.2.60"}, "192.0.2.60"},
      {"hidden name: the proxy", fwd, {}, {"for=_hidden"}, "127.0.0.1"},
      {"element without for: the proxy", fwd, {}, {"proto=https;by=203.0.113.43"}, "127.0.0.1"},
      {"client's unbalanced quote in the proxy's field", fwd, {}, {"for=\"203.0.113.9, for=192.0.2.60"},
       "192.0.2.60"},
      {"comma inside a quoted value", fwd, {}, {"for=203.0.113.9;x=\"a,b\", for=10.0.0.2"}, "203.0.113.9"},
      {"past a trusted hop", fwd, {}, {"for=203.0.113.9", "for=10.0.0.2"}, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    TrustedProxies trusted = proxies("127.0.0.1, 10.0.0.0/8");
    trusted.header = c.header;
    EXPECT_EQ(client_address("127.0.0.1", c.xff, c.forwarded, trusted).key, c.expected_key) << c.name;
  }
}

TEST(ClientAddress, HeaderSettingIsOneOfTwoNames) {
  struct Case {
    std::string_view text;
    std::optional<ClientAddressHeader> expected;
  };
  const Case cases[] = {
      {"x-forwarded-for", ClientAddressHeader::x_forwarded_for},
      {"X-Forwarded-For", ClientAddressHeader::x_forwarded_for},
      {"forwarded", ClientAddressHeader::forwarded},
      {" FORWARDED\t", ClientAddressHeader::forwarded},
      {"", std::nullopt},
      {"x-real-ip", std::nullopt},
      {"forwarded-for", std::nullopt},
      {"x-forwarded-for,forwarded", std::nullopt},
  };
  // The setting is matched without regard to case after surrounding spaces and tabs are trimmed.
  // Anything other than exactly one of the two names, including both joined by a comma, gives
  // nullopt.
  for (const auto& c : cases) EXPECT_EQ(parse_client_address_header(c.text), c.expected) << c.text;
}

TEST(ClientAddress, WiderKeyIsTheIpv6Slash48) {
  struct Case {
    std::string_view address;
    std::string network;
  };
  // The wider key keeps the first three 16-bit groups: 2001:db8:1ff:0::1 becomes
  // 2001:db8:1ff::/48, and 2001:db8::1, whose third group is zero, becomes 2001:db8::/48. IPv4
  // addresses, however they are written, have no wider key.
  const Case cases[] = {
      {"203.0.113.7", ""},
      {"::ffff:203.0.113.7", ""},  // an IPv4 client, however it arrived
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::1", "2001:db8:1::/48"},
      {"2001:db8:1ff:0::1", "2001:db8:1ff::/48"},
      {"2001:db8::1", "2001:db8::/48"},
      {"2a00:1450:4001:80b::200e", "2a00:1450:4001::/48"},
  };
  for (const auto& c : cases) {
    const auto ip = parse_ip(c.address);
    // ASSERT ends the test before an empty parse result could be dereferenced.
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(network_key(*ip), c.network) << c.address;
  }
  // A proxy's report carries the /48 of the client it names.
  EXPECT_EQ(client_address("127.0.0.1", std::vector<std::string_view>{"2001:db8:7:8::1"}, {}, proxies("127.0.0.1")),
            (ClientAddress{"2001:db8:7:8::/64", true, "2001:db8:7::/48"}));
}

TEST(ClientAddress, TrustedProxyListIsCheckedEntryByEntry) {
  struct Case {
    std::string text;
    bool valid;
    std::string bad;
  };
  // The list is refused if any one entry fails, and the failing entry is handed back unchanged.
  // Failing entries include a prefix past 32 or 128 bits, a missing prefix length or one followed
  // by garbage, a host name, a three-part IPv4 address and an address with a zone. Entries that
  // are empty after splitting on commas are skipped, so a blank list is valid.
  const Case cases[] = {
      {"", true, ""},
      {" , ", true, ""},
      {"127.0.0.1, ::1", true, ""},
      {"10.0.0.0/8,192.168.0.0/16, fd00::/8", true, ""},
      {"10.0.0.0/33", false, "10.0.0.0/33"},
      {"::/129", false, "::/129"},
      {"10.0.0.0/", false, "10.0.0.0/"},
      {"10.0.0.0/8x", false, "10.0.0.0/8x"},
      {"127.0.0.1, proxy.example", false, "proxy.example"},
      {"1.2.3", false, "1.2.3"},
      {"fe80::1%eth0", false, "fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    // bad starts empty so that a valid list can be seen to leave it untouched.
    std::string bad;
    EXPECT_EQ(parse_trusted_proxies(c.text, &bad).has_value(), c.valid) << c.text;
    EXPECT_EQ(bad, c.bad) << c.text;
  }
  const auto net = proxies("10.0.0.0/8, 192.168.1.128/25, 2001:db8::/32");
  EXPECT_TRUE(net.contains(*parse_ip("10.255.0.1")));
  EXPECT_FALSE(net.contains(*parse_ip("11.0.0.1")));
  EXPECT_TRUE(net.contains(*parse_ip("192.168.1.200")));
  EXPECT_FALSE(net.contains(*parse_ip("192.168.1.100")));
  EXPECT_TRUE(net.contains(*parse_ip("2001:db8:ffff::1")));
  EXPECT_FALSE(net.contains(*parse_ip("2001:db9::1")));
}

}  // namespace
}  // namespace qv::limits
