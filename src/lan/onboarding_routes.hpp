#pragma once
// The two routers of the plain-HTTP side of home relay mode: the page router that
// every device on the home network reaches, and the host router (the same pages
// plus /control) that only the relay computer itself reaches.
#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "front/http_router.hpp"
#include "lan/onboarding_state.hpp"
#include "lan/outcome.hpp"

namespace qv::lan {

struct OnboardingRouters {
  std::shared_ptr<const front::Router> pages;
  std::shared_ptr<const front::Router> host;
};

// `blocking` runs the host integrations off the event loop. The host router keeps
// it: the pool lives as long as any server or request that may hand it work, so
// none of them can post onto a pool that is gone. Fails only when an embedded
// asset is missing.
Outcome<OnboardingRouters> build_onboarding_routers(std::shared_ptr<const OnboardingState> state,
                                                    std::shared_ptr<boost::asio::thread_pool> blocking);

}  // namespace qv::lan
