/*
 * Builds the two routers served over plain HTTP. Both get the same pages from add_pages: one
 * rendered setup page, the font license and a QR code of the onboarding URL. The host router adds
 * POST /control, which runs check_control_request and then either applies start or stop at once or
 * runs a host integration on the blocking pool. A template, style sheet or license that cannot be
 * loaded fails the whole build.
 */
#include "lan/onboarding_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lan/device_downloads.hpp"
#include "lan/host_control.hpp"
#include "lan/setup_page.hpp"

namespace qv::lan {

namespace {

using front::Request;
using front::Response;

// An empty content type becomes a reply without a body; the reply's extra headers are set last,
// one by one.
Response to_response(const Reply& reply) {
  Response r = reply.content_type.empty() ? Response::empty(static_cast<unsigned>(reply.status))
                                          : Response::text(static_cast<unsigned>(reply.status), reply.body,
                                                           reply.content_type);
  for (const auto& [name, value] : reply.headers) r.headers.set(name, value);
  return r;
}

Response download(std::string body, std::string_view type, std::string_view filename) {
  Response r = Response::text(200, std::move(body), type);
  r.headers.set("Content-Disposition", "attachment; filename=" + std::string(filename));
  r.headers.set("Cache-Control", "no-store");
  return r;
}

void add_pages(front::Router& router, const std::shared_ptr<const OnboardingState>& state,
               std::string page, std::string font_license) {
  auto page_text = std::make_shared<const std::string>(std::move(page));
  auto license = std::make_shared<const std::string>(std::move(font_license));
  // Page, license and QR image are built once per call of add_pages, not per request, and the
  // handlers share them through const shared_ptr.
  auto qr = std::make_shared<const std::string>(qr_svg(state->onboarding_url));
  router.get("/", [page_text](const Request&) {
    return Response::text(200, *page_text, "text/html; charset=utf-8");
  });
  router.get("/qr.svg", [qr](const Request&) {
    Response r = Response::text(200, *qr, "image/svg+xml");
    r.headers.set("Cache-Control", "no-store");
    return r;
  });
  router.get("/font-license.txt", [license](const Request&) {
    return Response::text(200, *license, "text/plain; charset=utf-8");
  });
  router.get("/ca.crt", [state](const Request&) {
    return download(state->ca_pem, "application/x-x509-ca-cert", "quorvantis-home-relay.crt");
  });
  // Unlike the other downloads, the profile is rebuilt per request, so each download carries new
  // UUIDs.
  router.get("/ios.mobileconfig", [state](const Request&) {
    OsRandom random;
    return download(mobileconfig(state->ca_der, random), "application/x-apple-aspen-config",
                    "quorvantis-home-relay.mobileconfig");
  });
  router.get("/status", [state](const Request&) {
    return Response::text(200, status_json(*state->app), "application/json");
  });
  const std::string policy = security_policy(state->wallpaper_url);
  // Every reply of these routes gets these four headers; the policy string is computed once from
  // the wallpaper URL.
  router.layer([policy](Response& r) {
    r.headers.set("Cache-Control", "no-store");
    r.headers.set("Referrer-Policy", "no-referrer");
    r.headers.set("X-Content-Type-Options", "nosniff");
    r.headers.set("Content-Security-Policy", policy);
  });
}

}  // namespace

Outcome<OnboardingRouters> build_onboarding_routers(std::shared_ptr<const OnboardingState> state,
                                                    std::shared_ptr<boost::asio::thread_pool> blocking) {
  using R = Outcome<OnboardingRouters>;
  auto tpl = setup_page_template();
  if (!tpl) return R::fail(tpl.error);
  auto css = theme_style_sheet();
  if (!css) return R::fail(css.error);
  auto license = font_license_text();
  if (!license) return R::fail(license.error);
  // The page is rendered once, and the same text goes to both routers.
  const std::string page = render_setup_page(std::move(*tpl), *css, *state);

  auto pages = std::make_shared<front::Router>();
  add_pages(*pages, state, page, *license);

  auto host = std::make_shared<front::Router>();
  add_pages(*host, state, page, *license);
  // Added after the security layer: replies of /control carry only their own headers.
  host->post("/control", [state, blocking](Request req) -> boost::asio::awaitable<Response> {
    ControlRequest c;
    // The header views and the body point into req, which outlives c because both live in this
    // coroutine frame.
    c.peer_is_loopback = is_loopback_peer(req.peer.address().to_string());
    c.content_type = req.headers.find("Content-Type");
    c.origin = req.headers.find("Origin");
    c.host_token = req.headers.find("X-Quorvantis-Host");
    c.body = req.body;
    auto checked = check_control_request(c, *state);
    if (auto* reply = std::get_if<Reply>(&checked)) co_return to_response(*reply);
    const HostAction action = std::get<HostAction>(checked);
    // start and stop only set an atomic and stop games under a lock, so they run on the event loop
    // without a hop.
    if (action == HostAction::start || action == HostAction::stop)
      co_return to_response(apply_start_stop(action, *state->app));
    // Host integrations may block (system tools, prompts): never on the event loop.
    Reply reply = co_await boost::asio::co_spawn(
        blocking->get_executor(), [action]() -> boost::asio::awaitable<Reply> { co_return run_host_integration(action); },
        boost::asio::use_awaitable);
    co_return to_response(reply);
  });
  // This limit is the same kControlBodyLimit that check_control_request enforces with a 413.
  host->body_limit(kControlBodyLimit);
  return R::ok(OnboardingRouters{std::move(pages), std::move(host)});
}

}  // namespace qv::lan
