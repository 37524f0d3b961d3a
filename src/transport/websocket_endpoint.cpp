// Placeholder until the WebSocket endpoint is built: answers 404.
#include "transport/websocket_endpoint.hpp"

#include <boost/beast/http/write.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::transport {

namespace http = boost::beast::http;

template <class Stream>
static boost::asio::awaitable<void> not_yet(Stream& stream, const UpgradeRequest& request) {
  http::response<http::string_body> res{http::status::not_found, request.version()};
  res.prepare_payload();
  co_await http::async_write(stream, res, boost::asio::use_awaitable);
}

boost::asio::awaitable<void> serve_websocket(boost::beast::tcp_stream stream, UpgradeRequest request,
                                             boost::beast::flat_buffer, std::shared_ptr<front::AppState>) {
  co_await not_yet(stream, request);
}
boost::asio::awaitable<void> serve_websocket(TlsStream stream, UpgradeRequest request,
                                             boost::beast::flat_buffer, std::shared_ptr<front::AppState>) {
  co_await not_yet(stream, request);
}

}  // namespace qv::transport
