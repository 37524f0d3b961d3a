/*
 * Runs the library's WebSocket accept on a borrowed stream, answering a permessage-deflate offer
 * itself and only in the 101, then moves a plain connection's socket onto the io_context's own
 * executor. accept_upgrade comes first; to_loop_socket then takes the socket out of the stream
 * that was accepted on.
 */
#include "transport/websocket_handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "limits/connection_limits.hpp"

namespace qv::transport {

namespace net = boost::asio;
namespace beast = boost::beast;

net::io_context& event_loop(const net::any_io_executor& executor) {
  // The cast holds only when the executor's context is an io_context.
  return static_cast<net::io_context&>(net::query(executor, net::execution::context));
}

template <class Stream>
net::awaitable<bool> accept_upgrade(Stream& stream, const UpgradeRequest& request,
                                    std::optional<websocket::DeflateAgreement>& deflate) {
  // The write limit bounds the whole handshake, reads and writes alike.
  beast::get_lowest_layer(stream).expires_after(limits::kWriteLimit);
  // Wrapping a reference leaves the caller owning the stream after the accept.
  beast::websocket::stream<Stream&> upgrade(stream);
  upgrade.read_message_max(limits::kMaxMessageBytes);
  if (const auto offer = request.find(beast::http::field::sec_websocket_extensions); offer != request.end())
    deflate = websocket::negotiate_deflate(offer->value());
  if (deflate) {
    upgrade.set_option(beast::websocket::stream_base::decorator(
        [answer = websocket::deflate_response(*deflate)](beast::websocket::response_type& response) {
          // Only the 101 carries it; the library's refusals stay as they are.
          if (response.result() == beast::http::status::switching_protocols)
            response.set(beast::http::field::sec_websocket_extensions, answer);
        }));
  }
  auto [ec] = co_await upgrade.async_accept(request, net::as_tuple(net::use_awaitable));
  // The expiry is cleared on success and on failure alike, so none is left on the stream handed
  // back.
  beast::get_lowest_layer(stream).expires_never();
  co_return !ec;
}

template net::awaitable<bool> accept_upgrade<beast::tcp_stream>(beast::tcp_stream&, const UpgradeRequest&,
                                                                std::optional<websocket::DeflateAgreement>&);
template net::awaitable<bool> accept_upgrade<TlsStream>(TlsStream&, const UpgradeRequest&,
                                                        std::optional<websocket::DeflateAgreement>&);

LoopSocket to_loop_socket(beast::tcp_stream& stream) {
  auto& socket = stream.socket();
  auto& loop = event_loop(socket.get_executor());
  // The protocol is read before the release, which leaves the old socket without a handle;
  // local_endpoint throws if the socket is already gone.
  const auto protocol = socket.local_endpoint().protocol();
  LoopSocket own(loop.get_executor());
  own.assign(protocol, socket.release());
  own.set_option(net::ip::tcp::no_delay(true));
  // Writes are tried at once and left to the loop only when the socket is full.
  own.non_blocking(true);
  return own;
}

}  // namespace qv::transport
