#include "front/relay_router.hpp"

#include "front/shutdown.hpp"
#include "transport/websocket_endpoint.hpp"

namespace qv::front {

std::shared_ptr<app::AppState> build_app_state(const StartupConfig& config) {
  auto app = std::make_shared<app::AppState>(
      config.allowed_origins,
      limits::AddressCaps{config.max_connections_per_address, config.max_connections_per_ipv6_48});
  app->trusted_proxies = config.trusted_proxies;
  app->relay.max_rooms_per_address = config.max_rooms_per_address;
  app->relay.max_rooms_per_ipv6_48 = config.max_rooms_per_ipv6_48;
  // Set in both run modes and never cleared: the relay never offers quick
  // matchmaking or voice signalling to the public.
  app->relay.community_relay = true;
  return app;
}

Response health_response() { return Response::text(200, "ok\n"); }

Readiness readiness(const app::AppState& app, bool stopping) {
  // In the order a new page would meet them: a stopping relay is going away
  // whatever else holds.
  if (stopping) return Readiness::stopping;
  if (!app.accepting.load(std::memory_order_acquire)) return Readiness::not_accepting;
  if (app.connections.in_use() >= app.connections.total()) return Readiness::full;
  return Readiness::ready;
}

Response readiness_response(Readiness state) {
  switch (state) {
    case Readiness::ready: return Response::text(200, "ready\n");
    case Readiness::full: return Response::text(503, "full\n");
    case Readiness::stopping: return Response::text(503, "stopping\n");
    case Readiness::not_accepting: return Response::text(503, "not accepting\n");
  }
  return Response::text(503, "\n");
}

std::shared_ptr<const Router> build_relay_router(std::shared_ptr<app::AppState> app) {
  auto router = std::make_shared<Router>();
  // Every GET to /rooms goes to the endpoint, which answers a request that is not
  // a proper WebSocket handshake itself.
  router->upgrade("/rooms", UpgradeHandler{
                                [app](boost::beast::tcp_stream stream, UpgradeRequest request,
                                      boost::beast::flat_buffer buffer) {
                                  return transport::serve_websocket(std::move(stream), std::move(request),
                                                                    std::move(buffer), app);
                                },
                                [app](TlsStream stream, UpgradeRequest request, boost::beast::flat_buffer buffer) {
                                  return transport::serve_websocket(std::move(stream), std::move(request),
                                                                    std::move(buffer), app);
                                },
                            });
  router->get("/health", [](const Request&) { return health_response(); });
  router->get("/healthz", [](const Request&) { return health_response(); });
  router->get("/readyz", [app](const Request&) { return readiness_response(readiness(*app, shutdown_requested())); });
  return router;
}

}  // namespace qv::front
