#pragma once
// The WebSocket endpoint at /rooms: admission checks, then the connection task.
// The HTTP layer hands over the stream of a request routed here, together with
// the bytes it has already read past the request.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>

#include "app/app_state.hpp"

namespace qv::transport {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Answers a refused or malformed upgrade itself; otherwise runs the connection
// until it ends. Returns when the stream is finished with.
boost::asio::awaitable<void> serve_websocket(boost::beast::tcp_stream stream, UpgradeRequest request,
                                             boost::beast::flat_buffer buffer,
                                             std::shared_ptr<app::AppState> app);
boost::asio::awaitable<void> serve_websocket(TlsStream stream, UpgradeRequest request,
                                             boost::beast::flat_buffer buffer,
                                             std::shared_ptr<app::AppState> app);

}  // namespace qv::transport
