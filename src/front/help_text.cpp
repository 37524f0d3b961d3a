/*
 * Builds the help text: the usage text from the options, then a fixed description of public relay
 * mode and its environment variables, then the remaining options. The default bind address and the
 * default page origin are spliced in from their constants, so the text follows them when they
 * change.
 */
#include "front/help_text.hpp"

#include "front/options.hpp"
#include "front/product_site.hpp"

namespace qv::front {

std::string help_text() {
  std::string text(kUsageText);
  text += "\n"
          "Without --lan the relay runs in public relay mode: plain HTTP behind a\n"
          "TLS-terminating reverse proxy, configured by the environment:\n"
          "  QUORVANTIS_BIND          host:port to listen on (default ";
  // Inserted from the constant rather than written out, so the printed default matches the one the
  // relay actually uses.
  text += kDefaultBind;
  text += ")\n"
          "  QUORVANTIS_ORIGINS       comma-separated page origins that may connect\n"
          "                           (default ";
  text += kProductSiteOrigin;
  text += ")\n"
          "  QUORVANTIS_TRUSTED_PROXIES  proxies whose X-Forwarded-For names the client\n"
          "  QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS  connections per client address (64)\n"
          "  QUORVANTIS_MAX_ROOMS_PER_ADDRESS        rooms hosted per client address (8)\n"
          "  QUORVANTIS_METRICS_BIND  host:port of a separate /metrics listener (off)\n"
          "Routes: /rooms (WebSocket), /health and /healthz (alive), /readyz (takes players).\n"
          "Home relay mode keeps its certificates in --lan-state, by default\n"
          "$XDG_STATE_HOME/quorvantis-relay or ~/.local/state/quorvantis-relay.\n"
          "\n"
          "  --check    print what the relay would do with these settings; exit 0 or 1\n"
          "  --version  print the version\n"
          "  -h, --help print this text\n"
          "See quorvantis-relay(1).\n";
  // Returned by value, so each call builds a fresh copy of the text.
  return text;
}

}  // namespace qv::front
