/*
 * Decides an upgrade's admission: a stopped relay refuses first, then the Origin must be present,
 * hold only tab or visible ASCII, and equal one allowed entry exactly.
 */
#include "limits/admission.hpp"

#include <algorithm>

namespace qv::limits {

bool origin_text_valid(std::string_view origin) {
  return std::all_of(origin.begin(), origin.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool origin_allowed(std::optional<std::string_view> origin, std::span<const std::string> allowed) {
  // A missing or non-text Origin fails before the list is searched, so an empty list refuses
  // everyone.
  if (!origin || !origin_text_valid(*origin)) return false;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& entry) { return entry == *origin; });
}

Admission admission(bool accepting, std::optional<std::string_view> origin,
                    std::span<const std::string> allowed) {
  if (!accepting) return Admission::not_accepting;
  if (!origin_allowed(origin, allowed)) return Admission::bad_origin;
  return Admission::admit;
}

}  // namespace qv::limits
