// Fuzz target: the HTTP/2 engine of one connection, fed client bytes with no
// socket. Requests that come out are answered through a router shaped like the
// relay's (text routes, a POST route that echoes its body, a body limit, a
// response layer, an upgrade route), and everything due to the client is taken, as
// the connection driver does. Whatever the bytes, the session must neither crash
// nor leak, and every exchange it hands out is answered exactly once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "front/http2_session.hpp"
#include "front/http_router.hpp"

namespace {

using qv::front::Request;
using qv::front::Response;

const qv::front::Router& router() {
  static const auto r = [] {
    auto r = std::make_unique<qv::front::Router>();
    r->get("/health", [](const Request&) { return Response::text(200, "ok\n"); });
    r->post("/echo", [](Request req) -> boost::asio::awaitable<Response> {
      co_return Response::text(200, std::move(req.body), "application/octet-stream");
    });
    r->upgrade("/rooms", qv::front::UpgradeHandler{});
    r->layer([](Response& res) { res.headers.set("X-Content-Type-Options", "nosniff"); });
    r->get("/large", [](const Request&) { return Response::text(200, std::string(70000, 'x')); });
    r->body_limit(4096);
    return r;
  }();
  return *r;
}

Response answer(boost::asio::io_context& io, Request request) {
  std::optional<Response> out;
  boost::asio::co_spawn(io, router().handle(std::move(request)), [&](std::exception_ptr e, Response res) {
    out = e ? Response::empty(500) : std::move(res);
  });
  io.restart();
  io.run();
  return out ? std::move(*out) : Response::empty(500);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  qv::front::Http2Limits limits;
  limits.header_list_limit = 4096;
  limits.body_limit = 4096;
  limits.max_concurrent_streams = 16;
  limits.max_running_handlers = 32;
  qv::front::Http2Session session(router(), limits, tcp::endpoint(make_address("127.0.0.1"), 40000),
                                  tcp::endpoint(make_address("127.0.0.1"), 8080));
  // Bytes arrive in reads of at most 512; between reads the driver answers the
  // requests that are complete and writes what is due.
  std::span<const std::uint8_t> rest(data, size);
  std::string out;
  bool alive = true;
  while (alive && !rest.empty() && !session.must_close_now()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 512);
    alive = session.receive(rest.first(n));
    rest = rest.subspan(n);
    for (auto& exchange : session.take_requests()) {
      session.respond(exchange.stream_id, answer(io, std::move(exchange.request)));
    }
    out.clear();
    if (!session.take_output(out, 16 * 1024)) alive = false;
  }
  // The client reads everything the window lets through, then goes away.
  for (int i = 0; i < 64 && alive; ++i) {
    out.clear();
    if (!session.take_output(out, 16 * 1024) || out.empty()) break;
  }
  return 0;
}
