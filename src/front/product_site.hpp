#pragma once
// The product's public web site. Its origin is the one browser origin the relay
// admits by default; home relay mode sends devices to the same site (launch link,
// wallpaper page), so every use reads these constants and never repeats the text.
#include <string_view>

namespace qv::front {

inline constexpr std::string_view kProductSiteHost = "quorvantis.com";
inline constexpr std::string_view kProductSiteOrigin = "https://quorvantis.com";
inline constexpr std::string_view kProductSiteRootUrl = "https://quorvantis.com/";

}  // namespace qv::front
