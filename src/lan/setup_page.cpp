/*
 * Builds the served setup page from the embedded assets. The template gets its script inlined, and
 * the style sheet gets its web font as a base64 data URL. render_setup_page then fills the page's
 * placeholders from OnboardingState, HTML-escaping every value except the style sheet. The content
 * security policy matches that shape: inline script and style, fonts from data URLs, and frames
 * only from the wallpaper URL. An asset lookup that fails reports the missing asset by name.
 */
#include "lan/setup_page.hpp"

#include <openssl/evp.h>

#include "lan/embedded_assets.hpp"

namespace qv::lan {

// Escapes the five characters that can close an attribute in either quote style or open a tag or
// entity. Everything else, including non-ASCII bytes, is copied unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view key, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    text.replace(pos, key.size(), value);
    // Resuming after the inserted value keeps a value that contains its own key from being
    // expanded again. For example, key "{{A}}" with value "x{{A}}" turns "{{A}}" into one
    // "x{{A}}", not an endless chain.
    pos += value.size();
  }
}

std::string secure_check_url(std::string_view relay_url) {
  std::string url(relay_url);
  replace_all(url, "wss://", "https://");
  replace_all(url, "/rooms", "/healthz");
  return url;
}

std::string render_setup_page(std::string page, std::string_view theme_css,
                              const OnboardingState& s) {
  replace_all(page, "{{THEME_CSS}}", theme_css);
  replace_all(page, "{{WALLPAPER_URL}}", html_escape(s.wallpaper_url));
  replace_all(page, "{{WALLPAPER_ORIGIN}}", html_escape(s.wallpaper_origin));
  replace_all(page, "{{ONBOARDING}}", html_escape(s.onboarding_url));
  replace_all(page, "{{RELAY}}", html_escape(s.relay_url));
  replace_all(page, "{{LAUNCH}}", html_escape(s.launch_url));
  replace_all(page, "{{FINGERPRINT}}", html_escape(s.fingerprint));
  replace_all(page, "{{SECURE_CHECK}}", html_escape(secure_check_url(s.relay_url)));
  // The relay window warns about a loopback address; a person who looks only at
  // the page must not be sent to scan a code no phone can open.
  replace_all(page, "{{LOOPBACK_HIDDEN}}", serves_loopback(s) ? "" : " hidden");
  return page;
}

bool serves_loopback(const OnboardingState& s) {
  std::string_view host = s.onboarding_url;
  if (!host.starts_with("http://")) return false;
  host.remove_prefix(7);
  // With no ':' in the rest, find gives npos and substr keeps all of it. A URL that is not http,
  // or whose host does not parse as IPv4, counts as not loopback.
  host = host.substr(0, host.find(':'));
  auto address = parse_ipv4(host);
  return address && is_loopback(*address);
}

std::string base64(std::string_view bytes) {
  // The encoded length is four characters per started group of three bytes: 1 or 3 bytes give 4, 4
  // bytes give 8, and no bytes give an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {
Outcome<std::string_view> asset(std::string_view name) {
  if (auto a = assets::find(name)) return Outcome<std::string_view>::ok(*a);
  return Outcome<std::string_view>::fail("missing embedded asset " + std::string(name));
}
}  // namespace

Outcome<std::string> setup_page_template() {
  auto page = asset("setup.html");
  auto script = asset("setup.js");
  if (!page) return Outcome<std::string>::fail(page.error);
  if (!script) return Outcome<std::string>::fail(script.error);
  std::string text(*page);
  // The script lives in its own file for editing; the page carries it inline
  // because the policy allows no script from elsewhere.
  replace_all(text, "{{SETUP_SCRIPT}}", *script);
  return Outcome<std::string>::ok(std::move(text));
}

Outcome<std::string> theme_style_sheet() {
  auto css = asset("theme.css");
  auto font = asset("Web437_IBM_VGA_8x16.woff");
  if (!css) return Outcome<std::string>::fail(css.error);
  if (!font) return Outcome<std::string>::fail(font.error);
  std::string text(*css);
  replace_all(text, "{{FONT_DATA_URL}}", "data:font/woff;base64," + base64(*font));
  return Outcome<std::string>::ok(std::move(text));
}

Outcome<std::string> font_license_text() {
  auto text = asset("font-license.txt");
  if (!text) return Outcome<std::string>::fail(text.error);
  return Outcome<std::string>::ok(std::string(*text));
}

std::string security_policy(std::string_view wallpaper_url) {
  return "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
         "img-src 'self'; font-src 'self' data:; frame-src " +
         std::string(wallpaper_url) +
         "; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace qv::lan
