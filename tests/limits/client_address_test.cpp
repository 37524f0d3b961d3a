// The client address of an upgrade: which headers are believed, from whom, and
// what the per-address limits count by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "limits/client_address.hpp"

namespace qv::limits {
namespace {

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
      {"ipv6 loopback exempt", "", "::1", {}, {}, {"::/64", false}},
      {"headers of an untrusted peer ignored", "", "203.0.113.7", {"198.51.100.1"}, {"for=198.51.100.2"},
       {"203.0.113.7", true}},
      {"loopback peer still exempt with headers", "", "127.0.0.1", {"198.51.100.1"}, {}, {"127.0.0.1", false}},
      {"ipv4-mapped peer", "", "::ffff:203.0.113.7", {}, {}, {"203.0.113.7", true}},
      {"ipv6 counted by its /64", "", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", {}, {}, {"2001:db8:1:2::/64", true}},
      {"zone ignored", "", "fe80::1%eth0", {}, {}, {"fe80::/64", true}},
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
      {"port and brackets", "127.0.0.1", "127.0.0.1", {"[2001:db8::5]:4711"}, {}, {"2001:db8::/64", true}},
      {"ipv4 with port", "127.0.0.1", "127.0.0.1", {"198.51.100.1:5555"}, {}, {"198.51.100.1", true}},
      {"unknown hop: the proxy that wrote it", "127.0.0.1, 10.0.0.0/8", "127.0.0.1", {"198.51.100.1, unknown, 10.0.0.2"},
       {}, {"10.0.0.2", true}},
      {"garbage from the proxy itself: the proxy", "127.0.0.1", "127.0.0.1", {"not-an-address"}, {},
       {"127.0.0.1", true}},
      {"no header: the proxy", "127.0.0.1", "127.0.0.1", {}, {}, {"127.0.0.1", true}},
      {"forwarded when no x-forwarded-for", "127.0.0.1", "127.0.0.1", {},
       {"for=192.0.2.60;proto=http;by=203.0.113.43", "For=\"[2001:db8:cafe::17]:4711\""},
       {"2001:db8:cafe::/64", true}},
      {"forwarded ignored beside x-forwarded-for", "127.0.0.1", "127.0.0.1", {"198.51.100.1"}, {"for=192.0.2.60"},
       {"198.51.100.1", true}},
      {"forwarded hidden name", "127.0.0.1", "127.0.0.1", {}, {"for=_hidden"}, {"127.0.0.1", true}},
      {"empty x-forwarded-for falls to forwarded", "127.0.0.1", "127.0.0.1", {""}, {"for=192.0.2.60"},
       {"192.0.2.60", true}},
      {"ipv6 network of proxies", "2001:db8:ff::/48", "2001:db8:ff::1", {"192.0.2.9"}, {}, {"192.0.2.9", true}},
      {"mapped proxy address matches ipv4 entry", "127.0.0.1", "::ffff:127.0.0.1", {"192.0.2.9"}, {},
       {"192.0.2.9", true}},
  };
  for (const auto& c : cases) {
    const TrustedProxies trusted = proxies(c.trusted);
    EXPECT_EQ(client_address(c.peer, c.xff, c.forwarded, trusted), c.expected) << c.name;
  }
}

TEST(ClientAddress, TrustedProxyListIsCheckedEntryByEntry) {
  struct Case {
    std::string text;
    bool valid;
    std::string bad;
  };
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
