#pragma once
// Home relay mode: one computer of a household serves the relay over TLS with its
// own CA, plus a plain-HTTP setup page for the household's devices and host
// controls for the person at the relay computer.
//
// Start-up uses it in two steps:
//
//   if (auto error = qv::lan::choose_startup_address(*config.home)) { print; exit 1 }
//   ...                                            // environment, AppState, router
//   co_return co_await qv::lan::run_home_mode(*config.home, router, app);   // exit status
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "front/http_router.hpp"
#include "front/options.hpp"

namespace qv::lan {

// Chooses the LAN address (command line, remembered address, console prompt) and
// stores it in options.lan_ip. Returns the error text that ends start-up.
std::optional<std::string> choose_startup_address(front::HomeRelayOptions& options);

// Runs home relay mode with the chosen address in options.lan_ip until SIGTERM or
// SIGINT. Returns nothing after an orderly stop, else the error text.
boost::asio::awaitable<std::optional<std::string>> run_home_relay(
    front::HomeRelayOptions options, std::shared_ptr<const front::Router> relay_router,
    std::shared_ptr<app::AppState> app);

// run_home_relay with its ending as an exit status: 0, or 1 after writing
// "LAN relay: " + error to standard error.
boost::asio::awaitable<int> run_home_mode(front::HomeRelayOptions options,
                                          std::shared_ptr<const front::Router> relay_router,
                                          std::shared_ptr<app::AppState> app);

}  // namespace qv::lan
