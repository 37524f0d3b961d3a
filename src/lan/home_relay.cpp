#include "lan/home_relay.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "front/http_server.hpp"
#include "front/server_tuning.hpp"
#include "front/shutdown.hpp"
#include "lan/address_choice.hpp"
#include "lan/certificates.hpp"
#include "lan/onboarding_routes.hpp"
#include "lan/startup_messages.hpp"
#include "lan/state_files.hpp"

extern char** environ;

namespace qv::lan {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Ipv4 from_asio(const asio::ip::address_v4& a) { return Ipv4{a.to_uint()}; }
asio::ip::address_v4 to_asio(Ipv4 a) { return asio::ip::address_v4(a.value); }

// Offers "h2" first, then "http/1.1": browsers use HTTP/2 for pages and health
// checks, and open an HTTP/1.1 connection for the WebSocket endpoint.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static const unsigned char kOffered[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOffered, sizeof kOffered, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Forward secrecy and authenticated encryption only, in the server's order of
// preference: a client that offers weaker suites first still gets a strong one.
// TLS 1.2 takes the intermediate list commonly recommended for browsers (no CBC
// suite, so no padding-oracle timing); TLS 1.3 suites are all AEAD.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key exchange on elliptic curves only. OpenSSL's own list also offers the
// finite-field groups ffdhe2048 to ffdhe8192, and one ClientHello asking for
// ffdhe8192 costs the server a tenth of a second of CPU: a few a second from any
// device on the network would hold the one event loop. Every browser offers
// X25519 or P-256.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

Outcome<std::shared_ptr<asio::ssl::context>> tls_context(const OnboardingState& s) {
  using R = Outcome<std::shared_ptr<asio::ssl::context>>;
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
      return R::fail("Cannot restrict TLS to versions 1.2 and 1.3");
    if (SSL_CTX_set_cipher_list(native, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1)
      return R::fail("Cannot restrict TLS to forward-secret AEAD cipher suites");
    if (SSL_CTX_set1_groups_list(native, kKeyExchangeGroups) != 1)
      return R::fail("Cannot restrict TLS key exchange to X25519, P-256 and P-384");
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                     asio::ssl::context::single_dh_use);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    ctx->set_verify_mode(asio::ssl::verify_none);  // no client certificates
    ctx->use_certificate_chain(asio::buffer(s.server_chain_pem));
    ctx->use_private_key(asio::buffer(s.server_key_pem), asio::ssl::context::pem);
    if (SSL_CTX_check_private_key(native) != 1) return R::fail("The server key does not match its certificate");
    SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
    return R::ok(std::move(ctx));
  } catch (const boost::system::system_error& e) {
    return R::fail(std::string("TLS configuration: ") + e.what());
  }
}

ListenFailure failure_kind(const boost::system::error_code& ec) {
  if (ec == boost::system::errc::address_in_use) return ListenFailure::in_use;
  if (ec == boost::system::errc::address_not_available) return ListenFailure::not_local;
  if (ec == boost::system::errc::permission_denied || ec == boost::system::errc::operation_not_permitted)
    return ListenFailure::denied;
  return ListenFailure::other;
}

Outcome<tcp::acceptor> listen_on(asio::any_io_executor ex, Ipv4 address, std::uint16_t port,
                                 std::string_view port_option) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint at(to_asio(address), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Outcome<tcp::acceptor>::fail(listen_error(address, port, port_option, failure_kind(ec), ec.message()));
  return Outcome<tcp::acceptor>::ok(std::move(acceptor));
}

// Opens the host-controls page in the desktop's browser without waiting for it.
// xdg-open and the browser it starts write to /dev/null: on a machine without a
// browser xdg-open lists every one it tried, and a browser chatters on its
// console; the relay window says it once, in its own words.
void open_browser(const std::string& url) {
  posix_spawn_file_actions_t quiet;
  if (const int err = ::posix_spawn_file_actions_init(&quiet); err != 0) {
    const std::string text = browser_fallback(std::strerror(err));
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  ::posix_spawn_file_actions_addopen(&quiet, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  const int err = ::posix_spawnp(&pid, "xdg-open", &quiet, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  if (err != 0) {
    const std::string text = browser_fallback(std::strerror(err));
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  // Reap it whenever it ends, so no zombie stays behind; nobody waits for this.
  // xdg-open ends with a failure status when it found no browser to start.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const std::string text = browser_fallback(kNoBrowserFound);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }).detach();
}

// A server task whose failure is reported instead of vanishing.
auto report_failure(std::string what) {
  return [what = std::move(what)](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "LAN relay: %s: %s\n", what.c_str(), e.what());
    }
  };
}

}  // namespace

std::optional<std::string> choose_startup_address(front::HomeRelayOptions& options) {
  std::optional<Ipv4> lan_ip;
  if (options.lan_ip) lan_ip = from_asio(*options.lan_ip);
  auto chosen = choose_lan_address(lan_ip, options.state_dir);
  if (!chosen) return chosen.error;
  options.lan_ip = to_asio(*chosen);
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> run_home_relay(front::HomeRelayOptions options,
                                                           std::shared_ptr<const front::Router> relay_router,
                                                           std::shared_ptr<app::AppState> app) {
  auto ex = co_await asio::this_coro::executor;
  if (!options.lan_ip) co_return "No LAN address was chosen";
  const Ipv4 address = from_asio(*options.lan_ip);
  const auto& dir = options.state_dir;

  // Everything that can fail comes before the banner, so the banner means the
  // relay is running. The listeners come first of all: the commonest failure is a
  // second copy of the relay on the same ports, and it must leave the state
  // directory of the running copy exactly as it is.
  auto wallpaper = wallpaper_site(wallpaper_site_from_environment());
  if (!wallpaper) co_return wallpaper.error;

  const bool loopback_only = is_loopback(address);
  auto onboarding_listener = listen_on(ex, address, options.http_port, "--lan-http-port");
  if (!onboarding_listener) co_return onboarding_listener.error;
  std::optional<tcp::acceptor> host_listener;
  if (!loopback_only) {
    auto l = listen_on(ex, Ipv4{0x7F000001}, options.http_port, "--lan-http-port");
    if (!l) co_return l.error;
    host_listener.emplace(std::move(*l));
  }
  auto relay_listener = listen_on(ex, address, options.tls_port, "--lan-tls-port");
  if (!relay_listener) co_return relay_listener.error;

  if (auto e = prepare_state_dir(dir)) co_return state_dir_error(*e);
  const auto now = std::chrono::system_clock::now();
  auto ca = ensure_ca(dir, now);
  if (!ca) co_return ca.error;
  auto server = ensure_server_certificate(dir, *ca, address, now);
  if (!server) co_return server.error;
  if (auto e = write_private_file(dir / "address.txt", to_string(address))) co_return *e;

  auto state = std::make_shared<OnboardingState>();
  const RelayLinks links = relay_links(address, options.http_port, options.tls_port);
  state->ca_pem = ca->ca_pem;
  state->ca_der = ca->ca_der;
  state->fingerprint = ca->fingerprint;
  state->server_chain_pem = server->chain_pem;
  state->server_key_pem = server->key_pem;
  state->onboarding_url = links.onboarding_url;
  state->relay_url = links.relay_url;
  state->launch_url = links.launch_url;
  state->local_origin = links.local_origin;
  {
    OsRandom random;
    state->host_token = random_hex32(random);
  }
  state->wallpaper_url = wallpaper->url;
  state->wallpaper_origin = wallpaper->origin;
  state->state_dir = dir;
  state->app = app;
  state->http_port = options.http_port;
  state->tls_port = options.tls_port;

  auto tls = tls_context(*state);
  if (!tls) co_return tls.error;

  // The host integrations block; one thread is plenty for a button press. The
  // host router holds the pool, so it lasts as long as any server or request
  // that can hand it work.
  auto routers = build_onboarding_routers(state, std::make_shared<asio::thread_pool>(1));
  if (!routers) co_return routers.error;

  const std::string banner = banner_text(*state);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  if (loopback_only) {
    const std::string warning = loopback_warning(address);
    std::fwrite(warning.data(), 1, warning.size(), stderr);
  }
  if (!ca->name_constrained) {
    const std::string notice = unconstrained_ca_notice(dir);
    std::fwrite(notice.data(), 1, notice.size(), stderr);
  }

  // On a loopback address the one plain server is the host's own: it gets /control.
  auto onboarding = front::HttpServer::create(ex, loopback_only ? routers->host : routers->pages);
  asio::co_spawn(ex, onboarding->serve(std::move(*onboarding_listener)), report_failure("onboarding server"));
  std::shared_ptr<front::HttpServer> host_server;
  if (host_listener) {
    host_server = front::HttpServer::create(ex, routers->host);
    asio::co_spawn(ex, host_server->serve(std::move(*host_listener)), report_failure("host-control server"));
  }

  auto relay = front::HttpServer::create(ex, relay_router, front::relay_server_limits(*app));
  asio::co_spawn(
      ex,
      [relay]() -> asio::awaitable<void> {
        co_await front::shutdown_signal();
        relay->stop(front::HttpServer::StopMode::immediate);
      },
      asio::detached);

  if (options.open_browser) open_browser(host_controls_url(*state));

  std::optional<std::string> failure;
  try {
    co_await relay->serve_tls(std::move(*relay_listener), **tls);
  } catch (const std::exception& e) {
    failure = std::string("serve relay: ") + e.what();
  }
  // The plain servers end with the relay server: nothing new reaches the setup
  // page or the host controls once the relay is going away.
  onboarding->stop(front::HttpServer::StopMode::immediate);
  if (host_server) host_server->stop(front::HttpServer::StopMode::immediate);
  co_return failure;
}

asio::awaitable<int> run_home_mode(front::HomeRelayOptions options,
                                   std::shared_ptr<const front::Router> relay_router,
                                   std::shared_ptr<app::AppState> app) {
  auto error = co_await run_home_relay(std::move(options), std::move(relay_router), std::move(app));
  if (!error) {
    const std::string line = stopped_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    co_return 0;
  }
  std::fprintf(stderr, "LAN relay: %s\n", error->c_str());
  co_return 1;
}

}  // namespace qv::lan
