// /readyz: ready while a new page would get its WebSocket, 503 with the reason
// while the relay is full, stopped by its host or shutting down; /health stays "ok".
#include <gtest/gtest.h>

#include <vector>

#include "front/relay_router.hpp"

namespace qv::front {
namespace {

TEST(Readiness, EachStateAndItsAnswer) {
  struct Case {
    bool stopping;
    bool accepting;
    bool full;
    Readiness state;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {false, true, false, Readiness::ready, 200, "ready\n"},
      {false, true, true, Readiness::full, 503, "full\n"},
      {false, false, false, Readiness::not_accepting, 503, "not accepting\n"},
      {true, true, false, Readiness::stopping, 503, "stopping\n"},
      {true, false, true, Readiness::stopping, 503, "stopping\n"},
  };
  for (const auto& c : cases) {
    StartupConfig config;
    auto app = build_app_state(config);
    app->accepting = c.accepting;
    std::vector<bool> taken;
    if (c.full)
      while (app->connections.try_acquire()) taken.push_back(true);
    EXPECT_EQ(readiness(*app, c.stopping), c.state);
    const Response res = readiness_response(readiness(*app, c.stopping));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    for (std::size_t i = 0; i < taken.size(); ++i) app->connections.release();
  }
  // One permit back and it takes players again.
  auto app = build_app_state(StartupConfig{});
  while (app->connections.try_acquire()) {
  }
  app->connections.release();
  EXPECT_EQ(readiness(*app, false), Readiness::ready);
}

}  // namespace
}  // namespace qv::front
