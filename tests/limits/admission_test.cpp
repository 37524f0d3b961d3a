// The checks of an upgrade request before a permit is taken.
#include "limits/admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::limits {
namespace {

using namespace std::string_literals;

// Checks the admission verdict for an upgrade request. A relay that is not accepting is refused as
// not_accepting before its origin is looked at, even when the Origin is missing. An accepting
// relay admits only an Origin that equals an entry of the allowed list byte for byte. The second
// allowed entry holds a tab, so the cases also show that a tab counts as allowed text while other
// control bytes, DEL, bytes above 0x7f and an embedded NUL are refused.
const std::vector<std::string> kAllowed = {"http://test.invalid", "https://play.example\tx"};

TEST(Admission, OriginComparedByteForByteAfterTheAcceptingFlag) {
  struct Case { const char* name; bool accepting; std::optional<std::string> origin; Admission result; };
  const Case kCases[] = {
      {"listed", true, "http://test.invalid", Admission::admit},
      {"stopped relay wins over a bad origin", false, std::nullopt, Admission::not_accepting},
      {"stopped relay, good origin", false, "http://test.invalid", Admission::not_accepting},
      {"missing", true, std::nullopt, Admission::bad_origin},
      {"other case", true, "http://TEST.invalid", Admission::bad_origin},
      {"trailing slash", true, "http://test.invalid/", Admission::bad_origin},
      {"explicit port", true, "http://test.invalid:80", Admission::bad_origin},
      {"prefix", true, "http://test.invali", Admission::bad_origin},
      {"empty", true, "", Admission::bad_origin},
      {"tab is allowed text", true, "https://play.example\tx", Admission::admit},
      {"control byte", true, "http://test.invalid\x01", Admission::bad_origin},
      {"DEL", true, "http://test.invalid\x7f", Admission::bad_origin},
      {"high byte", true, "http://t\xc3\xa9st.invalid", Admission::bad_origin},
      {"embedded NUL", true, "http://test.invalid\0"s, Admission::bad_origin},
  };
  for (const auto& c : kCases) {
    // The view is built from the case's string only when one is present, so a missing header
    // reaches admission as nullopt and not as an empty string.
    std::optional<std::string_view> origin;
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(admission(c.accepting, origin, kAllowed), c.result) << c.name;
  }
}

TEST(Admission, EmptyListAdmitsNobody) {
  EXPECT_EQ(admission(true, "http://test.invalid", {}), Admission::bad_origin);
}

TEST(OriginText, VisibleAsciiAndTabOnly) {
  EXPECT_TRUE(origin_text_valid(" ~\t"));
  EXPECT_FALSE(origin_text_valid("\n"));
  EXPECT_FALSE(origin_text_valid("\x1f"));
}

}  // namespace
}  // namespace qv::limits
