#pragma once
// What the setup page, the downloads and the host controls know about this home
// relay; built once at start-up and never changed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "lan/ipv4.hpp"
#include "lan/wallpaper_site.hpp"

namespace qv::lan {

struct OnboardingState {
  std::string ca_pem;
  std::string ca_der;
  std::string fingerprint;
  std::string server_chain_pem;
  std::string server_key_pem;
  std::string onboarding_url;  // http://ADDRESS:HTTP/
  std::string relay_url;       // wss://ADDRESS:TLS/rooms
  std::string launch_url;      // product site with relay-v=1&relay=<relay_url>
  std::string host_token;      // secret of the host controls, new on every start
  std::string local_origin;    // http://127.0.0.1:HTTP
  std::string wallpaper_url;
  std::string wallpaper_origin;
  std::filesystem::path state_dir;
  std::shared_ptr<app::AppState> app;
  std::uint16_t http_port = 0;
  std::uint16_t tls_port = 0;
};

struct RelayLinks {
  std::string onboarding_url, relay_url, launch_url, local_origin;
};

RelayLinks relay_links(Ipv4 address, std::uint16_t http_port, std::uint16_t tls_port);

// application/x-www-form-urlencoded encoding of one name or value.
std::string form_urlencode(std::string_view text);

inline std::string host_controls_url(const OnboardingState& s) {
  return s.local_origin + "/#host=" + s.host_token;
}

// The banner written to standard output once the certificates are in place.
std::string banner_text(const OnboardingState& s);

}  // namespace qv::lan
