#pragma once
// The two routers of the plain-HTTP side of home relay mode: the page router that
// every device on the home network reaches, and the host router (the same pages
// plus /control) that only the relay computer itself reaches.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "front/http_router.hpp"
#include "lan/onboarding_state.hpp"
#include "lan/outcome.hpp"

namespace qv::lan {

struct OnboardingRouters {
  std::shared_ptr<const front::Router> pages;
  std::shared_ptr<const front::Router> host;
};

// `blocking` runs the host integrations off the event loop. Fails only when an
// embedded asset is missing.
Outcome<OnboardingRouters> build_onboarding_routers(std::shared_ptr<const OnboardingState> state,
                                                    boost::asio::any_io_executor blocking);

}  // namespace qv::lan
