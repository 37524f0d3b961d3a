#pragma once
// Public relay mode: serve the relay router on plain HTTP at QUORVANTIS_BIND until
// SIGTERM or SIGINT, behind a TLS-terminating reverse proxy.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "front/http_router.hpp"
#include "front/http_server.hpp"

namespace qv::front {

// Host and port of a bind text: "127.0.0.1:8090", "[::1]:8090", "relay.lan:80".
struct BindTarget {
  std::string host;
  std::string port;
};
// Nothing when the text has no ":" or an empty host or port.
std::optional<BindTarget> split_bind_text(std::string_view text);

// Resolves the bind text (names off the event loop) and binds the first address
// that accepts; throws boost::system::system_error when none does.
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_listener(std::string_view bind_text);

// Binds, writes the listening line, calls `on_listening` (the start-up log),
// serves until the shutdown signal and drains. Returns the process's exit status:
// 0 after an orderly shutdown; fatal errors are written to standard error ("bind
// relay listener: …", naming QUORVANTIS_BIND and its form; "serve relay: …") and give 1.
// `taken`: the listening socket an upgrade handed over, used instead of binding.
boost::asio::awaitable<int> serve_public(std::shared_ptr<const Router> router, std::string bind_text,
                                         ServerLimits limits = {}, std::function<void()> on_listening = {},
                                         std::optional<boost::asio::ip::tcp::acceptor> taken = std::nullopt);

// What follows the reason of a failed bind: the variable, its value and the form
// it takes, so the journal line alone says what to fix.
std::string bind_advice(std::string_view variable, std::string_view value, std::string_view example);

}  // namespace qv::front
