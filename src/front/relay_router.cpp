#include "front/relay_router.hpp"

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
  return router;
}

}  // namespace qv::front
