/*
 * Routes requests by path and method and applies response-header layers to the answers. add keeps
 * one PathRoutes entry per path, holding one Route per method. Each Route records how many layers
 * existed when it was registered. handle and route_request pick the route, run a sync handler
 * directly or await an async one, then run only the layers registered after that route. HEAD
 * borrows the GET route and loses its body. Headers keeps fields in order and matches names with
 * ASCII case folding.
 */
#include "front/http_router.hpp"

#include <algorithm>

namespace qv::front {

bool iequals(std::string_view a, std::string_view b) {
  // Only A–Z are folded, so any other byte must match exactly.
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

void Headers::set(std::string name, std::string value) {
  // Erasing first leaves exactly one field of that name, even if several existed before.
  erase(name);
  add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  // Removes every field matching without case and keeps the order of the rest.
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }));
}

Response Response::empty(unsigned status) {
  Response res;
  res.status = status;
  return res;
}

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  Response res;
  res.status = status;
  res.headers.add("Content-Type", std::string(content_type));
  res.body = std::move(body);
  return res;
}

Router& Router::add(std::string method, std::string path,
                    std::variant<SyncHandler, AsyncHandler, UpgradeHandler> handler) {
  // try_emplace keeps an existing entry, so the path's first_layer is the layer count at its first
  // route and never changes.
  auto [it, inserted] = paths_.try_emplace(std::move(path));
  if (inserted) it->second.first_layer = layers_.size();
  auto& methods = it->second.methods;
  // Later apply_from runs the layers from this index on, meaning those registered after this call.
  // Example: layer A, get("/x"), layer B gives first_layer 1, so only B touches "/x" responses.
  Route route{std::move(handler), layers_.size()};
  auto same = std::find_if(methods.begin(), methods.end(), [&](const auto& m) { return m.first == method; });
  // A replacement also takes the current layer count, while the path keeps its original
  // first_layer.
  if (same != methods.end()) {
    same->second = std::move(route);  // the later registration replaces the earlier one
  } else {
    methods.emplace_back(std::move(method), std::move(route));
  }
  return *this;
}

Router& Router::upgrade(std::string path, UpgradeHandler handler) {
  return add("GET", std::move(path), std::move(handler));
}

Router& Router::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

Router& Router::body_limit(std::size_t bytes) {
  body_limit_ = bytes;
  return *this;
}

const Router::PathRoutes* Router::find_path(std::string_view path) const {
  auto it = paths_.find(path);
  return it == paths_.end() ? nullptr : &it->second;
}

void Router::apply_from(std::size_t first_layer, Response& response) const {
  for (std::size_t i = first_layer; i < layers_.size(); ++i) layers_[i](response);
}

void Router::apply_layers(std::string_view path, Response& response) const {
  const PathRoutes* routes = find_path(path);
  // An unknown path starts at index 0, so it gets every layer, as a 404 does.
  apply_from(routes ? routes->first_layer : 0, response);
}

std::string Router::allow_header(const PathRoutes& routes) const {
  std::vector<std::string_view> allowed;
  const auto has = [&](std::string_view m) {
    return std::any_of(routes.methods.begin(), routes.methods.end(), [&](const auto& r) { return r.first == m; });
  };
  // GET implies HEAD because route_request serves HEAD with the GET route. Example: methods POST
  // then GET give "GET, HEAD, POST".
  if (has("GET")) allowed = {"GET", "HEAD"};
  for (const auto& [method, route] : routes.methods) {
    if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) allowed.push_back(method);
  }
  std::string text;
  for (std::string_view m : allowed) {
    if (!text.empty()) text += ", ";
    text += m;
  }
  return text;
}

const UpgradeHandler* Router::find_upgrade(std::string_view method, std::string_view path) const {
  const PathRoutes* routes = find_path(path);
  if (!routes) return nullptr;
  for (const auto& [m, route] : routes->methods) {
    // The method's route decides; if it is not an upgrade route, the result is null.
    if (m == method) return std::get_if<UpgradeHandler>(&route.handler);
  }
  return nullptr;
}

boost::asio::awaitable<Response> Router::handle(Request request) const {
  // Read before the request is moved into route_request.
  const bool head = request.method == "HEAD";
  Response res = co_await route_request(std::move(request));
  if (head) {
    // Same headers as the GET answer, including the length its body would have.
    res.headers.set("Content-Length", std::to_string(res.body.size()));
    res.body.clear();
  }
  co_return res;
}

boost::asio::awaitable<Response> Router::route_request(Request request) const {
  const PathRoutes* routes = find_path(request.path);
  if (!routes) {
    Response res = Response::empty(404);
    // No route made this answer, so every layer applies.
    apply_from(0, res);
    co_return res;
  }
  const bool head = request.method == "HEAD";
  const Route* route = nullptr;
  for (const auto& [m, r] : routes->methods) {
    if (m == request.method) route = &r;
  }
  // An explicit HEAD route wins over the GET fallback.
  if (!route && head) {
    for (const auto& [m, r] : routes->methods) {
      if (m == "GET") route = &r;
    }
  }
  if (!route) {
    Response res = Response::empty(405);
    res.headers.set("Allow", allow_header(*routes));
    apply_from(routes->first_layer, res);
    co_return res;
  }

  Response res;
  if (const auto* sync = std::get_if<SyncHandler>(&route->handler)) {
    res = (*sync)(request);
  } else if (const auto* async = std::get_if<AsyncHandler>(&route->handler)) {
    res = co_await (*async)(std::move(request));
  } else {
    // Only a connection that can be taken over reaches an upgrade route; HEAD
    // cannot be, and gets the answer of a handshake that is not GET.
    res = Response::empty(400);
  }
  // Layers also run on the 400 given for an upgrade route reached here.
  apply_from(route->first_layer, res);
  co_return res;
}

}  // namespace qv::front
