// Events per client address per second (the TLS handshake rate).
#include "limits/address_rate.hpp"

#include <gtest/gtest.h>

namespace qv::limits {
namespace {

using namespace std::chrono_literals;

TEST(AddressRate, EachAddressGetsItsOwnWindowOfOneSecond) {
  ManualClock clock;
  AddressRate rate(3);
  struct Step { const char* key; Duration after; bool admitted; };
  const Step kSteps[] = {
      {"a", 0ms, true},   {"a", 0ms, true},    {"a", 10ms, true},
      {"a", 10ms, false}, {"b", 0ms, true},    // another address is not held up
      {"a", 970ms, false},                      // 990 ms into a's window
      {"a", 10ms, true},                        // a new second
      {"a", 0ms, true},   {"a", 0ms, true},    {"a", 0ms, false},
  };
  for (const auto& s : kSteps) {
    clock.advance(s.after);
    EXPECT_EQ(rate.admit(s.key, clock.now()), s.admitted) << s.key;
  }
}

TEST(AddressRate, ZeroAdmitsEverything) {
  ManualClock clock;
  AddressRate rate(0);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(rate.admit("a", clock.now()));
  EXPECT_EQ(rate.tracked(), 0u);
}

// Many addresses cannot grow the table without end: windows that are over make
// room, and past the bound an address is admitted untracked.
TEST(AddressRate, TableIsBoundedAndDropsWindowsThatAreOver) {
  ManualClock clock;
  AddressRate rate(1, 4);
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_TRUE(rate.admit(key, clock.now()));
  EXPECT_TRUE(rate.admit("e", clock.now()));  // untracked
  EXPECT_TRUE(rate.admit("e", clock.now()));
  EXPECT_EQ(rate.tracked(), 4u);
  EXPECT_FALSE(rate.admit("a", clock.now()));  // tracked ones still count
  clock.advance(1s);
  EXPECT_TRUE(rate.admit("e", clock.now()));
  EXPECT_FALSE(rate.admit("e", clock.now()));
  EXPECT_EQ(rate.tracked(), 1u);
}

}  // namespace
}  // namespace qv::limits
