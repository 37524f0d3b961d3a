// Fuzz target: the HTTP/1.1 request path of the relay with no socket. Bytes are
// parsed as the server parses them (the same header limit, the router's body
// limit, several requests back to back on one keep-alive connection); each request
// goes through the relay's own router (/health, /healthz, 404, 405, HEAD, layers),
// or, for the upgrade route, through the WebSocket endpoint's handshake and
// admission checks; each response is serialized as the server writes it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "front/http_server.hpp"
#include "front/relay_router.hpp"
#include "limits/admission.hpp"
#include "transport/upgrade.hpp"

namespace {

namespace http = boost::beast::http;
using qv::front::Request;
using qv::front::Response;

struct Relay {
  std::shared_ptr<qv::app::AppState> app;
  std::shared_ptr<const qv::front::Router> router;
  Relay() {
    qv::front::StartupConfig config;
    config.bind = "127.0.0.1:8080";
    config.allowed_origins = {"http://test.invalid", "https://quorvantis.example"};
    app = qv::front::build_app_state(config);
    router = qv::front::build_relay_router(app);
  }
};

Relay& relay() {
  static Relay r;
  return r;
}

Request to_request(http::request<http::string_body>&& msg) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  Request req;
  req.method = std::string(msg.method_string());
  const std::string_view target = msg.target();
  const std::size_t question = target.find('?');
  req.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) req.query = std::string(target.substr(question + 1));
  for (const auto& field : msg) req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(msg.body());
  req.peer = tcp::endpoint(make_address("127.0.0.1"), 40000);
  req.local = tcp::endpoint(make_address("127.0.0.1"), 8080);
  return req;
}

// The response as the server puts it on the wire.
std::string serialize(Response res, unsigned version, bool head, bool keep_alive) {
  if (res.status < 100 || res.status > 999) res = Response::empty(500);
  http::response<http::string_body> msg;
  msg.version(version);
  msg.result(res.status);
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  if (head) {
    if (!msg.has_content_length() && !bodiless) msg.content_length(res.body.size());
  } else {
    if (!bodiless) msg.body() = std::move(res.body);
    msg.prepare_payload();
  }
  msg.keep_alive(keep_alive);
  std::ostringstream out;
  out << msg;
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Relay& r = relay();
  const qv::front::ServerLimits limits;
  boost::asio::io_context io;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int requests = 0; !rest.empty() && requests < 16; ++requests) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_limit);
    parser.body_limit(r.router->body_limit().value_or(limits.default_body_limit));
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    // The bytes arrive as one read; the parser takes what it can.
    while (!ec && !parser.is_done() && used < rest.size()) {
      const std::size_t n = parser.put(boost::asio::buffer(rest.data() + used, rest.size() - used), ec);
      if (n == 0 && !ec) break;
      used += n;
    }
    if (ec == http::error::need_more) break;
    if (ec || !parser.is_done()) {
      // The server's own answer to what it cannot parse.
      Response res = Response::text(ec == http::error::header_limit   ? 431
                                    : ec == http::error::body_limit ? 413
                                                                    : 400,
                                    "Bad request\n");
      r.router->apply_layers("", res);
      serialize(std::move(res), 11, false, false);
      break;
    }
    rest.remove_prefix(used);
    auto& header = parser.get();
    const std::string method(header.method_string());
    const std::string_view target = header.target();
    const std::string path(target.substr(0, target.find('?')));
    const unsigned version = header.version();
    const bool keep_alive = header.keep_alive();
    if (r.router->find_upgrade(method, path)) {
      // The endpoint's checks, in the order it makes them; the switch itself
      // needs the socket and ends the HTTP exchange.
      const auto request = parser.release();
      const auto problem = qv::transport::handshake_problem(request);
      if (problem != qv::transport::HandshakeProblem::none) {
        qv::transport::handshake_refusal(problem, request);
      } else {
        qv::limits::admission(true, qv::transport::request_origin(request), r.app->allowed_origins);
      }
      break;
    }
    std::optional<Response> res;
    boost::asio::co_spawn(io, r.router->handle(to_request(parser.release())),
                          [&](std::exception_ptr e, Response out) { res = e ? Response::empty(500) : std::move(out); });
    io.restart();
    io.run();
    if (!res) std::abort();  // every route of the relay answers at once
    serialize(std::move(*res), version, method == "HEAD", keep_alive);
    if (!keep_alive) break;
  }
  return 0;
}
