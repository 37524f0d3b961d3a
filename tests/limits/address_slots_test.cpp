// Connections per client address and per IPv6 /48: what a client may take, and
// that a slot given back makes room under both caps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "limits/address_caps.hpp"
#include "limits/address_slots.hpp"
#include "limits/client_address.hpp"

namespace qv::limits {
namespace {

// The client a trusted proxy at 127.0.0.1 reports for `address`.
ClientAddress reported(std::string_view address) {
  static const TrustedProxies proxy = *parse_trusted_proxies("127.0.0.1");
  const std::string_view hops[] = {address};
  // The peer is the trusted proxy itself, so client_address takes the single reported hop as the
  // client. Tests can then use any address while the real peer stays loopback.
  return client_address("127.0.0.1", hops, {}, proxy);
}

// With caps {2, 3}, each key may hold 2 and each IPv6 /48 may hold 3. The case names show that
// IPv6 keys are /64 networks, so two hosts in one /64 fill it. IPv4 has only the per-address cap,
// whatever the /48 cap.
TEST(AddressSlots, EachAddressAndEachSlash48TakeOnlyTheirShare) {
  struct Case {
    std::string name;
    std::vector<std::string_view> held;  // taken in order, each must succeed
    std::string_view probe;
    bool taken;
  };
  const Case cases[] = {
      {"ipv4 under its cap", {"198.51.100.1"}, "198.51.100.1", true},
      {"ipv4 at its cap", {"198.51.100.1", "198.51.100.1"}, "198.51.100.1", false},
      {"another ipv4 address", {"198.51.100.1", "198.51.100.1"}, "198.51.100.2", true},
      {"ipv4 has no wider cap", {"198.51.100.1", "198.51.100.1", "198.51.100.2", "198.51.100.2"}, "198.51.100.3",
       true},
      {"one /64 at its cap", {"2001:db8:1:1::1", "2001:db8:1:1::2"}, "2001:db8:1:1::3", false},
      {"another /64 of the same /48", {"2001:db8:1:1::1", "2001:db8:1:1::2"}, "2001:db8:1:2::1", true},
      {"the /48 at its cap over several /64",
       {"2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:3::1"}, "2001:db8:1:4::1", false},
      {"the /48 at its cap, the /64 under it",
       {"2001:db8:1:1::1", "2001:db8:1:1::2", "2001:db8:1:2::1"}, "2001:db8:1:2::2", false},
      {"a neighbouring /48", {"2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:3::1"}, "2001:db8:2:1::1", true},
  };
  for (const auto& c : cases) {
    // Fresh slots for each case, so no case sees another's holdings.
    AddressSlots slots(AddressCaps{2, 3});
    // Every held take must succeed, or the probe would test the wrong state.
    for (std::string_view address : c.held) ASSERT_TRUE(slots.try_take(reported(address))) << c.name << ": " << address;
    EXPECT_EQ(slots.try_take(reported(c.probe)), c.taken) << c.name;
  }
}

// a holds 2 in its /64 and b holds 1, which fills the /48, so c is refused.
TEST(AddressSlots, GivingBackFreesBothCapsAndForgetsEmptyKeys) {
  AddressSlots slots(AddressCaps{2, 3});
  const ClientAddress a = reported("2001:db8:1:1::1");
  const ClientAddress b = reported("2001:db8:1:2::1");
  const ClientAddress c = reported("2001:db8:1:3::1");
  ASSERT_TRUE(slots.try_take(a));
  ASSERT_TRUE(slots.try_take(a));
  ASSERT_TRUE(slots.try_take(b));
  EXPECT_FALSE(slots.try_take(c));  // the /48 holds 3
  EXPECT_EQ(slots.held("2001:db8:1::/48"), 3u);
  EXPECT_EQ(slots.held(a.key), 2u);

  // A refused take holds nothing.
  slots.give_back(b);
  // Giving back b frees one slot in both b's key and the /48.
  EXPECT_EQ(slots.held(b.key), 0u);
  EXPECT_EQ(slots.held("2001:db8:1::/48"), 2u);
  // That freed /48 slot is what lets c in now.
  EXPECT_TRUE(slots.try_take(c));
  EXPECT_FALSE(slots.try_take(a));  // its own /64 is still full

  // Returning a twice and c once empties both a's key and the /48; a key with nothing held reads
  // 0.
  for (const ClientAddress& client : {a, a, c}) slots.give_back(client);
  EXPECT_EQ(slots.held("2001:db8:1::/48"), 0u);
  EXPECT_EQ(slots.held(a.key), 0u);
  // Giving back what was never taken takes nothing from anybody.
  slots.give_back(a);
  // The extra give_back left the count at zero, so the next take makes it exactly 1.
  EXPECT_TRUE(slots.try_take(a));
  EXPECT_EQ(slots.held(a.key), 1u);
}

// A loopback peer with no proxies gives counted false. Its takes succeed at caps {1, 1} and record
// nothing under its key or network.
TEST(AddressSlots, ClientsNoLimitCountsAlwaysGetOne) {
  AddressSlots slots(AddressCaps{1, 1});
  const ClientAddress loopback = client_address("::1", {}, {}, TrustedProxies{});
  ASSERT_FALSE(loopback.counted);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(slots.try_take(loopback));
  EXPECT_EQ(slots.held(loopback.key), 0u);
  EXPECT_EQ(slots.held(loopback.network), 0u);
}

// HeldShare counts existing holders against one client. A holder in the same /64 counts by address
// and by /48; one in another /64 of the same /48 counts by /48 only. Other /48s, IPv4 and
// uncounted clients add nothing, giving 1 and 2. So {2,3} allows another, {1,3} fails on the
// address cap and {2,2} on the /48 cap.
TEST(AddressCaps, HeldShareCountsTheClientsAddressAndItsSlash48) {
  const ClientAddress client = reported("2001:db8:1:1::1");
  HeldShare held(client);
  for (std::string_view holder : {"2001:db8:1:1::9", "2001:db8:1:2::1", "2001:db8:2:1::1", "198.51.100.1"})
    held.count(reported(holder));
  held.count(client_address("::1", {}, {}, TrustedProxies{}));  // not counted: takes no share
  EXPECT_EQ(held.by_address(), 1u);
  EXPECT_EQ(held.by_network(), 2u);
  EXPECT_TRUE(held.allows_another({2, 3}));
  EXPECT_FALSE(held.allows_another({1, 3}));
  EXPECT_FALSE(held.allows_another({2, 2}));

  // IPv4: only the address counts, whatever the /48 cap.
  const ClientAddress v4 = reported("198.51.100.1");
  HeldShare held_v4(v4);
  for (std::string_view holder : {"198.51.100.1", "198.51.100.2", "2001:db8:1:1::1"}) held_v4.count(reported(holder));
  EXPECT_EQ(held_v4.by_address(), 1u);
  EXPECT_EQ(held_v4.by_network(), 0u);
  EXPECT_TRUE(held_v4.allows_another({2, 0}));

  // A client no limit counts may always take one more.
  HeldShare uncounted(client_address("127.0.0.1", {}, {}, TrustedProxies{}));
  // An uncounted client is allowed another even with both caps at 0.
  EXPECT_TRUE(uncounted.allows_another({0, 0}));
}

// The default /48 cap is twice the per-address cap. At size_t max it stays at max instead of
// wrapping. The built-in caps give 128 per /48.
TEST(AddressCaps, UnsetSlash48CapIsTwiceThePerAddressCap) {
  EXPECT_EQ(default_per_ipv6_48(64), 128u);
  EXPECT_EQ(default_per_ipv6_48(8), 16u);
  EXPECT_EQ(default_per_ipv6_48(std::numeric_limits<std::size_t>::max()), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(kDefaultConnectionCaps.per_ipv6_48, 128u);
}

}  // namespace
}  // namespace qv::limits
