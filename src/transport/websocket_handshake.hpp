#pragma once
// The WebSocket handshake of an admitted request, and the socket a plain
// connection is served on afterwards.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>

#include "transport/websocket_endpoint.hpp"
#include "websocket/permessage_deflate.hpp"

namespace qv::transport {

// A plain connection's socket, bound straight to the event loop: its operations
// need neither a strand nor a type-erased executor.
using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

boost::asio::io_context& event_loop(const boost::asio::any_io_executor& executor);

// The library's handshake: its answers to malformed upgrades and its 101 response
// stay exactly as browsers know them; the stream is borrowed for it only. A
// permessage-deflate offer is answered here, into `deflate`, not by the library,
// because the relay frames and compresses messages itself. False when the
// handshake failed.
template <class Stream>
boost::asio::awaitable<bool> accept_upgrade(Stream& stream, const UpgradeRequest& request,
                                            std::optional<websocket::DeflateAgreement>& deflate);

extern template boost::asio::awaitable<bool> accept_upgrade<boost::beast::tcp_stream>(
    boost::beast::tcp_stream&, const UpgradeRequest&, std::optional<websocket::DeflateAgreement>&);
extern template boost::asio::awaitable<bool> accept_upgrade<TlsStream>(
    TlsStream&, const UpgradeRequest&, std::optional<websocket::DeflateAgreement>&);

// Takes the socket out of `stream` onto the loop's own executor, non-blocking and
// without Nagle's delay. Throws when the socket is already gone.
LoopSocket to_loop_socket(boost::beast::tcp_stream& stream);

}  // namespace qv::transport
