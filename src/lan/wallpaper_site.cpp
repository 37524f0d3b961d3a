/*
 * Validates the wallpaper site and reduces it to an origin. The configured URL, or the product
 * site root when none is configured, is parsed and normalized. It is accepted only as https on the
 * product host, or as http on a local preview host, and never with credentials. Its path is
 * dropped.
 */
#include "lan/wallpaper_site.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "front/product_site.hpp"
#include "lan/ipv4.hpp"
#include "base/utf8.hpp"

namespace qv::lan {

namespace {

bool local_preview_host(const boost::urls::url& u) {
  // Among host names only localhost is accepted; any other name, and any IPv6 host, is refused.
  if (u.host_type() == boost::urls::host_type::name) return u.host() == "localhost";
  if (u.host_type() != boost::urls::host_type::ipv4) return false;
  auto a = parse_ipv4(u.host());
  // Link-local addresses are not offered: a preview server sits on the developer's
  // own network, never on an unconfigured link.
  return a && is_allowed_lan_address(*a) && !(a->value >> 16 == 0xA9FE);
}

}  // namespace

Outcome<WallpaperSite> wallpaper_site(std::optional<std::string_view> configured) {
  using R = Outcome<WallpaperSite>;
  std::string_view text = configured ? *configured : front::kProductSiteRootUrl;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return R::fail(parsed.error().message());
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  if (!u.has_authority() || u.host().empty()) return R::fail(std::string(kWallpaperRefused));
  const bool product = u.scheme() == "https" && u.host() == front::kProductSiteHost;
  const bool preview = u.scheme() == "http" && local_preview_host(u);
  const bool has_credentials = !u.encoded_user().empty() || u.has_password();
  if (!(product || preview) || has_credentials) return R::fail(std::string(kWallpaperRefused));

  std::string origin = std::string(u.scheme()) + "://" + std::string(u.encoded_host_address());
  const std::uint16_t default_port = u.scheme() == "https" ? 443 : 80;
  if (u.has_port() && !u.port().empty() && u.port_number() != default_port) {
    origin += ":";
    origin += std::to_string(u.port_number());
  }
  return R::ok(WallpaperSite{origin + "/relay-wallpaper.html", origin});
}

std::optional<std::string> wallpaper_site_from_environment() {
  const char* v = std::getenv("QUORVANTIS_RELAY_WALLPAPER_SITE");
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace qv::lan
