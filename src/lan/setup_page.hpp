#pragma once
// The setup page, its style sheet and the fixed texts served beside it. Everything
// here is derived once at start-up from the embedded assets and OnboardingState.
#include <string>
#include <string_view>

#include "lan/onboarding_state.hpp"
#include "lan/outcome.hpp"

namespace qv::lan {

std::string html_escape(std::string_view text);

// Replaces every occurrence of `key` in `text`.
void replace_all(std::string& text, std::string_view key, std::string_view value);

// The setup page from its template: the placeholders filled in their fixed order,
// then the loopback notice shown or hidden.
std::string render_setup_page(std::string page_template, std::string_view theme_css,
                              const OnboardingState& s);

// True when the relay serves a loopback address (--lan-ip 127.x.y.z): no other
// device can reach it.
bool serves_loopback(const OnboardingState& s);

// The embedded template with its script inlined, and the style sheet with the
// embedded web font as a data URL. Fails only when an asset was not embedded.
Outcome<std::string> setup_page_template();
Outcome<std::string> theme_style_sheet();
Outcome<std::string> font_license_text();

std::string security_policy(std::string_view wallpaper_url);

std::string base64(std::string_view bytes);

// The https check link that lets a browser meet the relay's certificate.
std::string secure_check_url(std::string_view relay_url);

}  // namespace qv::lan
