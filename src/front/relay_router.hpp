#pragma once
// The relay's router, the same in both run modes: /rooms (the WebSocket endpoint),
// /health and /healthz (the process answers), /readyz (it takes new players). Public relay mode serves it on the plain listener
// (public_listener.hpp); home relay mode serves it over TLS.
#include <memory>

#include "app/app_state.hpp"
#include "front/http_router.hpp"
#include "front/options.hpp"

namespace qv::front {

// The shared state of the whole relay: origins from the configuration, 512
// connection permits, an empty relay state with the community relay flag set,
// accepting.
std::shared_ptr<app::AppState> build_app_state(const StartupConfig& config);

std::shared_ptr<const Router> build_relay_router(std::shared_ptr<app::AppState> app);

// "ok\n" as text/plain; what load balancers and the household's devices probe.
Response health_response();

// Whether a new player would get a WebSocket now. /health says only that the
// process answers; a proxy or an orchestrator that sends new pages elsewhere
// while this relay is full or stopping asks /readyz.
enum class Readiness { ready, full, stopping, not_accepting };
Readiness readiness(const app::AppState& app, bool stopping);
// 200 "ready\n"; otherwise 503 with the reason ("full\n", "stopping\n", "not accepting\n").
Response readiness_response(Readiness state);

}  // namespace qv::front
