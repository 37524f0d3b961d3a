// A shared text's derived form (its compressed bytes) is made once, by whichever
// writer needs it first, and every other writer gets those same bytes.
#include "base/outbound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(Payload, DerivedFormIsMadeOnceAndShared) {
  const Payload text = make_payload("a status summary");
  const Payload copy = text;  // what another receiver's queue holds
  int made = 0;
  auto shout = [&made](const std::string& s) {
    ++made;
    return s + "!";
  };
  const std::string& first = text->derived(shout);
  const std::string& second = copy->derived(shout);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first, "a status summary!");
  EXPECT_EQ(*text, "a status summary");  // the text itself is unchanged
}

TEST(Payload, WritersRacingToMakeItAllGetTheKeptOne) {
  for (int round = 0; round < 50; ++round) {
    const Payload text = make_payload(std::string(1000, 'x'));
    std::atomic<int> made{0};
    std::vector<const std::string*> seen(4);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
      writers.emplace_back([&, i] {
        seen[i] = &text->derived([&made](const std::string& s) {
          ++made;
          return s.substr(0, 10);
        });
      });
    for (auto& w : writers) w.join();
    EXPECT_GE(made.load(), 1);
    for (const auto* s : seen) {
      EXPECT_EQ(s, seen[0]);
      EXPECT_EQ(*s, std::string(10, 'x'));
    }
  }
}

}  // namespace
}  // namespace qv
