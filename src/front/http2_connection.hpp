#pragma once
// HTTP/2 on one connection that the HTTP server has accepted: cleartext with prior
// knowledge (the client starts with the connection preface) or TLS where ALPN
// chose "h2". Every request goes to the same Router as over HTTP/1.1, so HEAD,
// 404, 405, body limits and layers behave the same; upgrade routes (WebSocket)
// are not offered over HTTP/2 (no extended CONNECT), so browsers open an
// HTTP/1.1 connection for them.
//
// How http_server.cpp uses it:
//
//   if (co_await detect_http2_preface(stream, buffer) || negotiated_h2(tls_stream)) {
//     co_await serve_http2(stream, buffer, Http2Setup{router, limits, http2_limits_for(router, limits),
//                                                    peer, local, &conn->on_stop, conn->stop_requested});
//   }
//
// serve_http2 returns once the connection is over: the client left, a timeout of
// ServerLimits struck (idle: no stream for `idle`; stalled: open streams without
// progress for `request`; a write longer than `write`), a protocol error, or a
// stop. A stream whose request has not fully arrived `request` after its HEADERS
// is reset (CANCEL), however steadily its body trickles, as HTTP/1.1 gives one
// request `request` for its headers and body. A stop (the hook, called on the
// connection's strand) is graceful: GOAWAY,
// the streams already begun are answered, then the connection closes. Streams are
// handled concurrently, each on a task of its own on the connection's strand.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <functional>
#include <string_view>

#include "front/http2_session.hpp"
#include "front/http_router.hpp"
#include "front/http_server.hpp"

namespace qv::front {

// The 24 bytes a client that knows the server speaks HTTP/2 starts with.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Http2Setup {
  const Router& router;
  ServerLimits limits;
  Http2Limits http2;
  boost::asio::ip::tcp::endpoint peer;
  boost::asio::ip::tcp::endpoint local;
  // Where the server's stop reaches this connection; serve_http2 fills it while it
  // runs and empties it before returning.
  std::function<void()>* stop_hook = nullptr;
  // A stop came before HTTP/2 began.
  bool stop_requested = false;
  // Told on the connection's strand whenever the connection's phase changes:
  // waiting (no stream, no handler at work), receiving (only streams whose
  // requests are still arriving) or working.
  std::function<void(ExchangePhase)> on_phase;
};

// The HTTP/2 limits matching the HTTP/1.1 ones of a server and router.
Http2Limits http2_limits_for(const Router& router, const ServerLimits& limits);

// Reads while the bytes in `buffer` are a beginning of the preface and not all of
// it. True when `buffer` starts with the whole preface; otherwise the bytes read
// stay in `buffer` for the HTTP/1.1 parser.
template <class Stream>
boost::asio::awaitable<bool> detect_http2_preface(Stream& stream, boost::beast::flat_buffer& buffer);

// True when the TLS handshake chose "h2" through ALPN.
bool negotiated_h2(TlsStream& stream);

// Serves HTTP/2 on `stream` until the connection is over, then closes it. The bytes
// already read (preface included) are in `buffer`.
template <class Stream>
boost::asio::awaitable<void> serve_http2(Stream& stream, boost::beast::flat_buffer& buffer, Http2Setup setup);

extern template boost::asio::awaitable<bool> detect_http2_preface(boost::beast::tcp_stream&,
                                                                  boost::beast::flat_buffer&);
extern template boost::asio::awaitable<bool> detect_http2_preface(TlsStream&, boost::beast::flat_buffer&);
extern template boost::asio::awaitable<void> serve_http2(boost::beast::tcp_stream&, boost::beast::flat_buffer&,
                                                         Http2Setup);
extern template boost::asio::awaitable<void> serve_http2(TlsStream&, boost::beast::flat_buffer&, Http2Setup);

}  // namespace qv::front
