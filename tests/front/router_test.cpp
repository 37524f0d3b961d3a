// Routing rules of the shared HTTP layer, without sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "front/http_router.hpp"
#include "front/relay_router.hpp"

namespace qv::front {
namespace {

// Runs one request through the router's coroutine on a private io_context; io.run returns once the
// coroutine has finished, so fut.get does not block and rethrows anything the handler threw.
Response answer(const Router& router, std::string method, std::string path) {
  boost::asio::io_context io;
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  auto fut = boost::asio::co_spawn(io, router.handle(std::move(req)), boost::asio::use_future);
  io.run();
  return fut.get();
}

// A missing header comes back as "<absent>", so table rows compare present and missing headers the
// same way.
std::string header(const Response& res, std::string_view name) {
  return std::string(res.headers.find(name).value_or("<absent>"));
}

TEST(Router, RelayRoutes) {
  const auto app = build_app_state(StartupConfig{});
  const auto router = build_relay_router(app);
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body, allow, content_length;
  };
  // HEAD gets GET's answer with an empty body but the Content-Length of GET's body ("ok\n" is 3
  // bytes); a known path with the wrong method gives 405 with Allow, and an unknown path gives 404
  // without it; paths match exactly, so "/health/" and "/HEALTH" are 404; POST /rooms is 405, so
  // the upgrade route counts as a GET route.
  const Case cases[] = {
      {"GET", "/health", 200, "ok\n", "<absent>", "<absent>"},
      {"GET", "/healthz", 200, "ok\n", "<absent>", "<absent>"},
      {"HEAD", "/health", 200, "", "<absent>", "3"},
      {"HEAD", "/healthz", 200, "", "<absent>", "3"},
      {"POST", "/health", 405, "", "GET, HEAD", "<absent>"},
      {"DELETE", "/healthz", 405, "", "GET, HEAD", "<absent>"},
      {"POST", "/rooms", 405, "", "GET, HEAD", "<absent>"},
      {"get", "/health", 405, "", "GET, HEAD", "<absent>"},  // methods are case-sensitive
      {"GET", "/", 404, "", "<absent>", "<absent>"},
      {"GET", "/health/", 404, "", "<absent>", "<absent>"},
      {"GET", "/HEALTH", 404, "", "<absent>", "<absent>"},
      {"POST", "/nowhere", 404, "", "<absent>", "<absent>"},
      {"HEAD", "/nowhere", 404, "", "<absent>", "0"},
  };
  for (const auto& c : cases) {
    const Response res = answer(*router, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(header(res, "Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(header(res, "Content-Length"), c.content_length) << c.method << " " << c.path;
    if (c.status == 200) {
      // The lowercase name still finds Content-Type because header lookup ignores case.
      EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
    }
  }
  // find_upgrade matches only GET on an upgrade path: HEAD /rooms and plain GET routes give
  // nullptr.
  EXPECT_NE(router->find_upgrade("GET", "/rooms"), nullptr);
  EXPECT_EQ(router->find_upgrade("HEAD", "/rooms"), nullptr);
  EXPECT_EQ(router->find_upgrade("GET", "/health"), nullptr);
  EXPECT_FALSE(router->body_limit().has_value());
}

TEST(Router, LayersApplyToEarlierRoutesAndUnroutedResponses) {
  Router router;
  router.get("/page", [](const Request&) { return Response::text(200, "page"); });
  // A layer covers routes registered before it and unrouted answers: /page and the 404 get DENY,
  // while /control, added afterwards, never does, not even on its 405.
  router.layer([](Response& res) { res.headers.set("X-Frame-Options", "DENY"); });
  router.post("/control", [](const Request&) { return Response::text(200, "done"); });
  router.layer([](Response& res) { res.headers.add("X-Second", "2"); });

  struct Case {
    std::string method, path;
    unsigned status;
    std::string frame, second;
  };
  const Case cases[] = {
      {"GET", "/page", 200, "DENY", "2"},       {"HEAD", "/page", 200, "DENY", "2"},
      {"POST", "/page", 405, "DENY", "2"},      {"GET", "/missing", 404, "DENY", "2"},
      {"POST", "/control", 200, "<absent>", "2"}, {"GET", "/control", 405, "<absent>", "2"},
  };
  for (const auto& c : cases) {
    const Response res = answer(router, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(header(res, "x-frame-options"), c.frame) << c.method << " " << c.path;
    EXPECT_EQ(header(res, "X-Second"), c.second) << c.method << " " << c.path;
  }
  // Allow on /control holds only POST; HEAD is offered only alongside GET.
  EXPECT_EQ(header(answer(router, "GET", "/control"), "Allow"), "POST");

  Response own = Response::text(413, "too large");
  // apply_layers lets a response built outside routing, such as this 413, take the layers its path
  // would get: none of the earlier ones for /control, all of them for an unknown path.
  router.apply_layers("/control", own);
  EXPECT_EQ(header(own, "X-Frame-Options"), "<absent>");
  Response elsewhere = Response::empty(400);
  router.apply_layers("/unknown", elsewhere);
  EXPECT_EQ(header(elsewhere, "X-Frame-Options"), "DENY");
}

TEST(Router, AsyncHandlersAndRequestFields) {
  Router router;
  // The router takes both coroutine handlers taking Request by value and plain handlers returning
  // Response.
  router.route("PUT", "/echo", [](Request req) -> boost::asio::awaitable<Response> {
    // The answer joins method, query (without '?'), body, and the token, found under lowercase
    // "x-token" though added as "X-Token".
    co_return Response::text(201, req.method + " " + req.query + " " + req.body + " " +
                                      std::string(req.headers.find("x-token").value_or("-")));
  });
  router.get("/echo", [](const Request&) { return Response::empty(204); });
  boost::asio::io_context io;
  Request req;
  req.method = "PUT";
  req.path = "/echo";
  req.query = "a=1";
  req.body = "data";
  req.headers.add("X-Token", "t");
  auto fut = boost::asio::co_spawn(io, router.handle(std::move(req)), boost::asio::use_future);
  io.run();
  const Response res = fut.get();
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(res.body, "PUT a=1 data t");
  // Allow is in alphabetical order, not registration order: PUT was registered before GET.
  EXPECT_EQ(header(answer(router, "POST", "/echo"), "Allow"), "GET, HEAD, PUT");
}

// add keeps duplicate names, find returns the first one added, set leaves a single value, and
// erase removes every entry of that name.
TEST(Headers, CaseInsensitiveNames) {
  Headers h;
  h.add("Set-Cookie", "a");
  h.add("set-cookie", "b");
  h.add("Origin", "x");
  EXPECT_EQ(h.count("SET-COOKIE"), 2u);
  EXPECT_EQ(h.find("set-Cookie").value(), "a");
  h.set("ORIGIN", "y");
  EXPECT_EQ(h.count("origin"), 1u);
  EXPECT_EQ(h.find("Origin").value(), "y");
  h.erase("set-cookie");
  EXPECT_FALSE(h.find("Set-Cookie").has_value());
}

}  // namespace
}  // namespace qv::front
