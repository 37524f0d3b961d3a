// The WebSocket endpoint at /rooms: the admission checks in the order browsers
// see them, then the connection task. Plain and TLS streams share one template.
#include "transport/websocket_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include <new>
#include <utility>

#include "app/allocation_failure.hpp"
#include "base/relay_counters.hpp"
#include "limits/admission.hpp"
#include "limits/connection_limits.hpp"
#include "transport/connection.hpp"
#include "transport/upgrade.hpp"

namespace qv::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

net::awaitable<void> finish(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

net::awaitable<void> finish(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(limits::kCloseLimit);
  co_await stream.async_shutdown(kAwait);
}

// Answers a refused request with its bare status and ends the exchange; a slow
// client gets no more than the write limit.
template <class Stream>
net::awaitable<void> refuse(Stream& stream, Refusal response) {
  beast::get_lowest_layer(stream).expires_after(limits::kWriteLimit);
  auto [ec, n] = co_await http::async_write(stream, response, kAwait);
  if (!ec) co_await finish(stream);
}

// The peer's address as text; empty when the client is already gone.
template <class Stream>
std::string peer_text(Stream& stream) {
  beast::error_code ec;
  const auto peer = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
  return ec ? std::string() : peer.address().to_string();
}

template <class Stream>
net::awaitable<void> admit(Stream& stream, UpgradeRequest& request, beast::flat_buffer& buffer,
                           std::shared_ptr<app::AppState>& app, bool& handed_over) {
  if (auto problem = handshake_problem(request); problem != HandshakeProblem::none) {
    co_await refuse(stream, handshake_refusal(problem, request));
    co_return;
  }
  switch (limits::admission(app->accepting.load(std::memory_order_acquire), request_origin(request),
                            app->allowed_origins)) {
    case limits::Admission::not_accepting:
      note_refusal(base::RefusedUpgrade::not_accepting, request, peer_text(stream), app->trusted_proxies);
      co_await refuse(stream, refusal(http::status::service_unavailable, request));
      co_return;
    case limits::Admission::bad_origin:
      note_refusal(base::RefusedUpgrade::origin, request, peer_text(stream), app->trusted_proxies);
      co_await refuse(stream, refusal(http::status::forbidden, request));
      co_return;
    case limits::Admission::admit:
      break;
  }
  beast::error_code ec;
  const auto peer = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
  if (ec) co_return;  // the client is already gone
  ClientAddress client = upgrade_client(request, peer.address().to_string(), app->trusted_proxies);
  // One client address holds at most its share of the permits: over it, the
  // answer is the one a full relay gives.
  if (!app->connections.try_acquire()) {
    note_refusal(base::RefusedUpgrade::connection_limit, request, peer.address().to_string(), app->trusted_proxies);
    co_await refuse(stream, refusal(http::status::service_unavailable, request));
    co_return;
  }
  if (!app->address_slots.try_take(client)) {
    app->connections.release();
    note_refusal(base::RefusedUpgrade::address_limit, request, peer.address().to_string(), app->trusted_proxies);
    co_await refuse(stream, refusal(http::status::service_unavailable, request));
    co_return;
  }
  app::Permit permit(&app->connections, limits::AddressSlot(&app->address_slots, client));
  app::fail_allocation_for_test(app::AllocationPoint::upgrade);
  handed_over = true;
  co_await run_connection(std::move(stream), std::move(request), std::move(buffer), std::move(app),
                          std::move(permit), std::move(client));
}

template <class Stream>
net::awaitable<void> serve(Stream stream, UpgradeRequest request, beast::flat_buffer buffer,
                           std::shared_ptr<app::AppState> app) {
  // Until the stream is handed to the connection task, memory running out is
  // this one upgrade's problem: it is refused as a full relay refuses, and the
  // relay goes on serving everyone else.
  bool handed_over = false;
  bool out_of_memory = false;
  try {
    co_await admit(stream, request, buffer, app, handed_over);
  } catch (const std::bad_alloc&) {
    out_of_memory = !handed_over;
  }
  if (!out_of_memory) co_return;
  try {
    co_await refuse(stream, refusal(http::status::service_unavailable, request));
  } catch (const std::bad_alloc&) {
    // Not even the refusal fits: the stream closes unanswered.
  }
}

}  // namespace

net::awaitable<void> serve_websocket(beast::tcp_stream stream, UpgradeRequest request,
                                     beast::flat_buffer buffer, std::shared_ptr<app::AppState> app) {
  return serve(std::move(stream), std::move(request), std::move(buffer), std::move(app));
}

net::awaitable<void> serve_websocket(TlsStream stream, UpgradeRequest request, beast::flat_buffer buffer,
                                     std::shared_ptr<app::AppState> app) {
  return serve(std::move(stream), std::move(request), std::move(buffer), std::move(app));
}

}  // namespace qv::transport
