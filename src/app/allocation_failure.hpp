#pragma once
// A switch for the integration tests: memory running out cannot be brought about
// in a sanitised binary (an address-space limit stops the sanitiser itself), so
// QUORVANTIS_TEST_FRONT_LIMITS may hold "fail_allocation=upgrade" or
// "fail_allocation=stop", and the first allocation at that point then throws
// std::bad_alloc as it would with the memory used up. Operators never set it.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

namespace qv::app {

enum class AllocationPoint { upgrade, stop };

inline bool allocation_fails_for_test(AllocationPoint point) {
  static const std::string_view switches = [] {
    const char* raw = std::getenv("QUORVANTIS_TEST_FRONT_LIMITS");
    return raw ? std::string_view(raw) : std::string_view();
  }();
  const std::string_view wanted = point == AllocationPoint::upgrade ? "fail_allocation=upgrade" : "fail_allocation=stop";
  return switches.find(wanted) != std::string_view::npos;
}

// Throws std::bad_alloc once, at the first call for the point the switch names.
inline void fail_allocation_for_test(AllocationPoint point) {
  static std::atomic<bool> failed{false};
  if (allocation_fails_for_test(point) && !failed.exchange(true)) throw std::bad_alloc();
}

}  // namespace qv::app
