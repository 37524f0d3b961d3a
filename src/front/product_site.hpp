#pragma once
// The product's public web site: the default allowed origin, the base of the home
// relay's launch link and the only HTTPS host its wallpaper page may come from.
#include <string_view>

namespace qv::front {

inline constexpr std::string_view kProductSiteOrigin = "https://quorvantis.com";
inline constexpr std::string_view kProductSiteRoot = "https://quorvantis.com/";
inline constexpr std::string_view kProductSiteHost = "quorvantis.com";

}  // namespace qv::front
