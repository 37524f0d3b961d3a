#pragma once
// The one small HTTP layer every server of the relay shares: routes by path and
// method, protocol-neutral requests and responses, response-header layers and a
// per-router request body limit. The wire protocols (HTTP/1.1 and HTTP/2) live in
// http_server.hpp and http2_connection.hpp and only ever call Router::handle, so
// the handlers never see which one carried a request.
//
// How to use it:
//
//   auto router = std::make_shared<qv::front::Router>();
//   router->get("/health", [](const Request&) { return Response::text(200, "ok\n"); });
//   router->get("/slow", [](Request req) -> boost::asio::awaitable<Response> {
//     co_return Response::empty(204);                      // handlers may also suspend
//   });
//   router->layer([](Response& res) { res.headers.set("X-Frame-Options", "DENY"); });
//   router->post("/control", handle_control);             // added after the layer:
//                                                          // the layer does not touch it
//   router->body_limit(4096);                              // bodies over it get 413
//   router->upgrade("/rooms", UpgradeHandler{plain_fn, tls_fn});   // takes the stream
//
// Rules the router applies to every route:
// - a GET route also answers HEAD: same status and headers, no body;
// - a known path asked with a method it has no route for: 405 with Allow;
// - any other path: 404 with an empty body;
// - a layer changes every response of the routes added before it, and every
//   response of the router that no route made (404, and the server's own 400/413);
// - handlers run on the event-loop thread, one at a time, and may suspend: capture
//   shared state by shared_ptr, and lock what other threads (the blocking pool) touch.
// Build the router completely before serving it; it is read-only afterwards.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv::front {

// Header fields in the order they came or were added; names compare without case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void erase(std::string_view name);
  // The first field of that name.
  std::optional<std::string_view> find(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // as sent, case-sensitive: "GET", "POST" …
  std::string path;    // the target up to "?", not decoded
  std::string query;   // after "?", not decoded; empty when there is none
  Headers headers;
  std::string body;
  boost::asio::ip::tcp::endpoint peer;   // the client's socket address
  boost::asio::ip::tcp::endpoint local;  // the address the client reached
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
};

// A route that takes over the connection (the WebSocket endpoint). It receives the
// stream, the parsed request and the bytes already read past the request, and
// answers everything itself, refusals included.
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
struct UpgradeHandler {
  std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, UpgradeRequest, boost::beast::flat_buffer)>
      plain;
  std::function<boost::asio::awaitable<void>(TlsStream, UpgradeRequest, boost::beast::flat_buffer)> tls;
};

using AsyncHandler = std::function<boost::asio::awaitable<Response>(Request)>;
using SyncHandler = std::function<Response(const Request&)>;
using Layer = std::function<void(Response&)>;

class Router {
 public:
  // Handlers are callables taking the Request and returning either a Response or
  // boost::asio::awaitable<Response>.
  template <class F>
  Router& get(std::string path, F handler) {
    return route("GET", std::move(path), std::move(handler));
  }
  template <class F>
  Router& post(std::string path, F handler) {
    return route("POST", std::move(path), std::move(handler));
  }
  template <class F>
  Router& route(std::string method, std::string path, F handler) {
    if constexpr (std::is_invocable_r_v<boost::asio::awaitable<Response>, F&, Request>) {
      return add(std::move(method), std::move(path), AsyncHandler(std::move(handler)));
    } else {
      return add(std::move(method), std::move(path), SyncHandler(std::move(handler)));
    }
  }
  // GET on `path` hands the connection to `handler` (other methods: 405).
  Router& upgrade(std::string path, UpgradeHandler handler);
  // Applies to every response of the routes added so far and to the responses no
  // route made.
  Router& layer(Layer layer);
  // Largest request body accepted by this router's routes; larger ones get 413.
  Router& body_limit(std::size_t bytes);
  std::optional<std::size_t> body_limit() const { return body_limit_; }

  // Answers one request: routing, HEAD, 404, 405 and the layers. Every protocol
  // the servers speak goes through here.
  boost::asio::awaitable<Response> handle(Request request) const;

  // The handler that takes over a connection for this method and path, or null.
  const UpgradeHandler* find_upgrade(std::string_view method, std::string_view path) const;

  // For a response the server makes itself about a request to `path` (413, 400):
  // the layers that a routed response of that path would get.
  void apply_layers(std::string_view path, Response& response) const;

 private:
  struct Route {
    std::variant<SyncHandler, AsyncHandler, UpgradeHandler> handler;
    std::size_t first_layer = 0;  // layers added from this index on do not apply
  };
  struct PathRoutes {
    std::vector<std::pair<std::string, Route>> methods;  // in the order added
    std::size_t first_layer = 0;                        // of the earliest route
  };

  boost::asio::awaitable<Response> route_request(Request request) const;
  Router& add(std::string method, std::string path, std::variant<SyncHandler, AsyncHandler, UpgradeHandler> h);
  const PathRoutes* find_path(std::string_view path) const;
  void apply_from(std::size_t first_layer, Response& response) const;
  std::string allow_header(const PathRoutes& routes) const;

  std::map<std::string, PathRoutes, std::less<>> paths_;
  std::vector<Layer> layers_;
  std::optional<std::size_t> body_limit_;
};

}  // namespace qv::front
