/*
 * Binds the public relay listener and runs its HTTP server. split_bind_text turns host:port text
 * into a BindTarget. bind_listener resolves it and returns the first acceptor that opens, binds
 * and listens. serve_public either uses an acceptor handed over or binds one, announces it on
 * standard error, registers the server in listening_servers() and serves until shutdown. Failures
 * become a message on standard error and the return value 1.
 */
#include "front/public_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "front/http_server.hpp"
#include "front/listening_servers.hpp"
#include "front/options.hpp"

namespace qv::front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<BindTarget> split_bind_text(std::string_view text) {
  // Splitting at the last colon leaves an IPv6 host's colons in the host: "[::1]:8090" gives host
  // ::1 and port 8090.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // "[::1]:8090": an IPv6 address is written in brackets so its colons stay apart.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":8090" and "[]:8090" have an empty host and are refused.
  if (host.empty() || port.empty()) return std::nullopt;
  return BindTarget{std::string(host), std::string(port)};
}

asio::awaitable<tcp::acceptor> bind_listener(std::string_view bind_text) {
  auto executor = co_await asio::this_coro::executor;
  const auto target = split_bind_text(bind_text);
  if (!target) throw std::runtime_error("invalid socket address syntax: " + std::string(bind_text));
  const auto port = parse_port(target->port);
  // parse_port alone accepts a leading '+'; here it is refused, so "+8090" is an invalid port.
  if (!std::holds_alternative<std::uint16_t>(port) || target->port.front() == '+') {
    throw std::runtime_error("invalid port: " + target->port);
  }
  // getaddrinfo blocks, so the resolver runs it on a thread of its own, off the
  // event loop's workers.
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(target->host, target->port, tcp::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error(target->host + ": " + ec.message());
  if (results.empty()) throw std::runtime_error("no address found for " + target->host);

  boost::system::error_code last;
  // Tries each resolved address in order and keeps the first that works. Each step runs only if
  // the one before succeeded, and a failed acceptor closes as it leaves scope. Only the last
  // failure is reported.
  for (const auto& entry : results) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code step;
    acceptor.open(entry.endpoint().protocol(), step);
    if (!step) acceptor.set_option(tcp::acceptor::reuse_address(true), step);
    if (!step) acceptor.bind(entry.endpoint(), step);
    if (!step) acceptor.listen(tcp::socket::max_listen_connections, step);
    if (!step) co_return acceptor;
    last = step;
  }
  throw std::runtime_error(last.message());
}

std::string bind_advice(std::string_view variable, std::string_view value, std::string_view example) {
  return " (" + std::string(variable) + "=" + std::string(value) + "; expected host:port, for example " +
         std::string(variable) + "=" + std::string(example) + ")";
}

asio::awaitable<int> serve_public(std::shared_ptr<const Router> router, std::string bind_text, ServerLimits limits,
                                  std::function<void()> on_listening, std::optional<tcp::acceptor> taken) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<tcp::acceptor> listener = std::move(taken);
  if (!listener) try {
    tcp::acceptor bound = co_await bind_listener(bind_text);
    listener.emplace(std::move(bound));
  } catch (const std::exception& e) {
    const std::string advice = bind_advice("QUORVANTIS_BIND", bind_text, kDefaultBind);
    std::fprintf(stderr, "bind relay listener: %s%s\n", e.what(), advice.c_str());
    co_return 1;
  }
  // The configured text, not the resolved address: what the operator wrote.
  const std::string line = "Quorvantis relay listening on " + bind_text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Runs only after the socket is listening and the line is written, so whatever it starts can
  // rely on the port being open.
  if (on_listening) on_listening();

  auto server = HttpServer::create(executor, std::move(router), std::move(limits));
  listening_servers().relay = server;
  try {
    // The acceptor is moved in here. A normal return from serving gives 0, and an exception gives
    // 1 after its message.
    co_await serve_until_shutdown(server, std::move(*listener));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve relay: %s\n", e.what());
    co_return 1;
  }
  co_return 0;
}

}  // namespace qv::front
