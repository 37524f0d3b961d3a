// Which routes each plain-HTTP router has and which responses get the page
// security headers, asked through the routers themselves.
#include "lan/onboarding_routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace qv::lan {
namespace {

namespace asio = boost::asio;

// Fixture that builds both plain-HTTP routers from one shared onboarding state. Every test then
// asks the real routers through handle(), not separate handlers.
struct RoutesTest : ::testing::Test {
  // A one-thread pool passed to build_onboarding_routers as its second argument, next to the
  // shared state.
  std::shared_ptr<asio::thread_pool> blocking = std::make_shared<asio::thread_pool>(1);
  // Shared through state->app, so a test can read app->accepting after a control request to see
  // whether the action ran.
  std::shared_ptr<app::AppState> app = std::make_shared<app::AppState>(std::vector<std::string>{});
  std::shared_ptr<OnboardingState> state = std::make_shared<OnboardingState>();
  OnboardingRouters routers;

  void SetUp() override {
    auto l = relay_links(*parse_ipv4("192.168.1.20"), 8081, 8443);
    state->onboarding_url = l.onboarding_url;
    state->relay_url = l.relay_url;
    state->launch_url = l.launch_url;
    state->local_origin = l.local_origin;
    // The same 32-character value that ask sends in the x-quorvantis-host header on every request.
    state->host_token = "0123456789abcdef0123456789abcdef";
    state->wallpaper_url = "https://quorvantis.com/relay-wallpaper.html";
    state->wallpaper_origin = "https://quorvantis.com";
    state->ca_pem = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    state->ca_der = "der";
    state->app = app;
    auto built = build_onboarding_routers(state, blocking);
    ASSERT_TRUE(built) << built.error;
    routers = *built;
  }

  front::Response ask(const front::Router& router, std::string method, std::string path,
                      std::string body = {}, bool loopback = true) {
    front::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    // Content type, origin and host token are the same on every call, so only method, path, body
    // and peer address differ between requests.
    req.headers.add("Content-Type", "application/json");
    req.headers.add("Origin", "http://127.0.0.1:8081");
    req.headers.add("x-quorvantis-host", "0123456789abcdef0123456789abcdef");
    req.peer = {loopback ? asio::ip::make_address("127.0.0.1") : asio::ip::make_address("192.168.1.9"), 50000};
    asio::io_context io;
    auto result = asio::co_spawn(io, router.handle(std::move(req)), asio::use_future);
    io.run();
    return result.get();
  }

  // True only when all four headers are present. The CSP may have any value; the other three must
  // match exactly.
  static bool has_security_headers(const front::Response& r) {
    return r.headers.find("Content-Security-Policy").has_value() &&
           r.headers.find("Referrer-Policy") == std::optional<std::string_view>("no-referrer") &&
           r.headers.find("X-Content-Type-Options") == std::optional<std::string_view>("nosniff") &&
           r.headers.find("Cache-Control") == std::optional<std::string_view>("no-store");
  }
};

TEST_F(RoutesTest, PageRouterHasNoControlAndHeadersEverywhere) {
  // Both routers must answer the same six GET paths with 200 and the security headers. An unknown
  // path gets a 404 that still carries them.
  for (const auto* router : {routers.pages.get(), routers.host.get()}) {
    for (const char* path : {"/", "/qr.svg", "/font-license.txt", "/ca.crt", "/ios.mobileconfig", "/status"}) {
      auto r = ask(*router, "GET", path);
      EXPECT_EQ(r.status, 200u) << path;
      EXPECT_TRUE(has_security_headers(r)) << path;
    }
    auto missing = ask(*router, "GET", "/missing");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_TRUE(has_security_headers(missing));
  }
  // On the pages router POST /control is an unknown route: a 404 with page headers. app->accepting
  // stays true, so the stop action never ran.
  auto lan_control = ask(*routers.pages, "POST", "/control", R"({"action":"stop"})");
  EXPECT_EQ(lan_control.status, 404u);
  EXPECT_TRUE(has_security_headers(lan_control));
  EXPECT_TRUE(app->accepting);
}

TEST_F(RoutesTest, HostRouterControlHasOnlyItsOwnHeaders) {
  // On the host router the stop action succeeds and clears app->accepting. Its response lacks the
  // page's CSP and Referrer-Policy headers.
  auto r = ask(*routers.host, "POST", "/control", R"({"action":"stop"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(r.headers.find("Content-Security-Policy"));
  EXPECT_FALSE(r.headers.find("Referrer-Policy"));
  EXPECT_FALSE(app->accepting);
  // The same route from a LAN peer is refused with 403. accepting stays false, so the refused
  // start changed nothing.
  auto from_lan = ask(*routers.host, "POST", "/control", R"({"action":"start"})", false);
  EXPECT_EQ(from_lan.status, 403u);
  EXPECT_FALSE(app->accepting);
  // The trust action is rejected with 400, and the body calls it Windows-only.
  auto trust = ask(*routers.host, "POST", "/control", R"({"action":"trust"})");
  EXPECT_EQ(trust.status, 400u);
  EXPECT_NE(trust.body.find("Windows-only"), std::string::npos);
}

TEST_F(RoutesTest, DownloadsCarryTheirTypesAndNames) {
  auto ca = ask(*routers.pages, "GET", "/ca.crt");
  // The CA download body is the PEM text from the state, byte for byte.
  EXPECT_EQ(ca.body, state->ca_pem);
  EXPECT_EQ(ca.headers.find("Content-Type"), std::optional<std::string_view>("application/x-x509-ca-cert"));
  EXPECT_EQ(ca.headers.find("Content-Disposition"),
            std::optional<std::string_view>("attachment; filename=quorvantis-home-relay.crt"));
  auto profile = ask(*routers.pages, "GET", "/ios.mobileconfig");
  EXPECT_EQ(profile.headers.find("Content-Type"), std::optional<std::string_view>("application/x-apple-aspen-config"));
  EXPECT_EQ(profile.headers.find("Content-Disposition"),
            std::optional<std::string_view>("attachment; filename=quorvantis-home-relay.mobileconfig"));
  auto qr = ask(*routers.pages, "GET", "/qr.svg");
  EXPECT_EQ(qr.headers.find("Content-Type"), std::optional<std::string_view>("image/svg+xml"));
  auto page = ask(*routers.pages, "GET", "/");
  // The page shows the onboarding URL that SetUp derived, inside a code element.
  EXPECT_NE(page.body.find("<code>http://192.168.1.20:8081/</code>"), std::string::npos);
  auto head = ask(*routers.pages, "HEAD", "/");
  // HEAD answers like GET with 200 but sends an empty body.
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace qv::lan
