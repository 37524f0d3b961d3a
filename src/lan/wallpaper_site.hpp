#pragma once
// The decorative background of the setup page is a page of the product web site
// (or of a developer's local preview). The setup page embeds it and lets it frame,
// so only those two kinds of site are accepted.
#include <optional>
#include <string>
#include <string_view>

#include "lan/outcome.hpp"

namespace qv::lan {

inline constexpr std::string_view kWallpaperRefused =
    "Wallpaper site must be Quorvantis HTTPS or an explicit local HTTP preview";

struct WallpaperSite {
  std::string url;     // the site's "/relay-wallpaper.html"
  std::string origin;  // scheme://host[:port]
};

// `configured` is QUORVANTIS_RELAY_WALLPAPER_SITE when set and valid UTF-8.
Outcome<WallpaperSite> wallpaper_site(std::optional<std::string_view> configured);

// Reads the variable from the environment (unset or not UTF-8: nothing).
std::optional<std::string> wallpaper_site_from_environment();

}  // namespace qv::lan
