#pragma once
// HTTP/1.1 and HTTP/2 serving of a Router over plain TCP or TLS, with graceful stop.
// HTTP/2 (http2_connection.hpp) is chosen by ALPN "h2" on TLS, or by the client's
// connection preface (prior knowledge) on either.
//
// How to use it:
//
//   auto server = qv::front::HttpServer::create(executor, router);
//   // Plain HTTP on a bound, listening acceptor, as a task:
//   co_spawn(executor, server->serve(std::move(acceptor)), detached);
//   // TLS (the ssl::context must outlive the server; ALPN is the caller's):
//   co_await server->serve_tls(std::move(tls_acceptor), ssl_context);
//   // From anywhere, any thread, any number of times:
//   server->stop();                                   // graceful
//   server->stop(HttpServer::StopMode::immediate);     // at once
//   // Or the usual pairing with the process's shutdown signal:
//   co_await serve_until_shutdown(server, std::move(acceptor));
//
// serve() and serve_tls() accept until stop() and then return: after a graceful
// stop once every HTTP exchange in progress has been answered (idle keep-alive
// connections are closed at once, a request whose first bytes have arrived is
// read, answered and then the connection closes; an HTTP/2 connection gets GOAWAY
// and closes once its open streams are answered), or once stop_deadline has
// passed, when the exchanges still open are cut; after an immediate stop at once.
// Connections taken over by an upgrade route (WebSocket) are never waited for.
// They throw boost::system::system_error when accepting fails for a reason that
// is not a passing one (a reset connection or a full file table is retried).
// With the descriptor table full, a descriptor held in reserve is let go to take
// one waiting connection, answer it 503 and close it, so clients learn at once
// that the relay is full instead of waiting for a time-out.
//
// Every accepted connection gets TCP_NODELAY (a failure is reported on standard
// error as "TCP_NODELAY: " + reason and the connection is served anyway). Handlers
// see the peer's socket address in Request::peer. Idle, slow and stalled clients
// are cut off by the timeouts of ServerLimits; connections without a whole request
// in hand are bounded in number by ServerLimits::max_idle_connections, and all
// connections per client address and in total by the other bounds there. A
// connection refused for a bound is answered 503 (over TLS, before a handshake,
// it is closed).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "front/http_router.hpp"
#include "limits/address_rate.hpp"
#include "limits/address_slots.hpp"
#include "limits/client_address.hpp"

namespace qv::front {

struct ServerLimits {
  // A keep-alive connection waiting for its next request.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  // Reading one request, from its first byte to the end of its body; over HTTP/2
  // from a stream's HEADERS to its last DATA frame, however steadily it trickles.
  std::chrono::steady_clock::duration request = std::chrono::seconds(30);
  // Writing one response.
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);
  std::chrono::steady_clock::duration tls_handshake = std::chrono::seconds(10);
  // How long a graceful stop waits for the exchanges in progress before it cuts
  // them: well inside the 20 s a service manager gives a stop before it kills.
  std::chrono::steady_clock::duration stop_deadline = std::chrono::seconds(10);
  // Connections with no exchange in hand: accepted and not yet through their TLS
  // handshake or their request, or waiting between requests (an HTTP/2 one whose
  // streams are all still being received, or that has none). Past this number a
  // connection that has sent nothing makes room: the one waiting longest, once it
  // has waited `waiting_grace`, or else the newcomer, which is answered 503. One
  // that has begun a request is never closed for the bound; the request deadline
  // ends it. So clients that open sockets and never finish a request (slowloris)
  // cannot use up the descriptors, and an honest client gets its moment to send.
  std::size_t max_idle_connections = 256;
  std::chrono::steady_clock::duration waiting_grace = std::chrono::seconds(1);
  // Open HTTP connections of this server (0: no bound), and of one client address
  // (0: no bound), counted as limits::client_address counts a peer: a trusted
  // proxy, or loopback while no proxy is trusted, is not counted.
  std::size_t max_connections = 0;
  std::size_t max_connections_per_address = 0;
  // The same bound for all the peers of one IPv6 /48 together (0: twice the above).
  std::size_t max_connections_per_ipv6_48 = 0;
  limits::TrustedProxies trusted_proxies;
  // TLS handshakes one client address may begin per second (0: no bound), counted
  // like the connections; the connections past it are closed before any key
  // exchange.
  std::size_t tls_handshakes_per_address = 0;
  std::uint32_t header_limit = 16 * 1024;
  // Body limit of routers that set none.
  std::uint64_t default_body_limit = 1024 * 1024;
};

// Where a connection is with its exchanges: waiting for a request (or its TLS
// handshake), receiving one, or working (a whole request in hand, its answer not
// yet written). Only waiting connections are ever closed to make room.
enum class ExchangePhase { waiting, receiving, working };

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  enum class StopMode { graceful, immediate };

  static std::shared_ptr<HttpServer> create(boost::asio::any_io_executor executor,
                                            std::shared_ptr<const Router> router, ServerLimits limits = {});

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener);
  boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::acceptor listener,
                                         boost::asio::ssl::context& tls);

  // Serves one connection accepted elsewhere, on its own task.
  void serve_connection(boost::asio::ip::tcp::socket socket);
  void serve_connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);

  void stop(StopMode mode = StopMode::graceful);

  // The descriptor of the listening socket, or -1 before it listens: an upgrade
  // hands it to the new process, which accepts on it from then on.
  int listener_descriptor() const;
  // Stops accepting at once, on the caller's turn of the loop, so no connection
  // the new process should get is taken here; the socket stays open in the new
  // process. Connections in progress are served on.
  void close_listeners();
  bool stopping() const { return stopping_.load(); }
  // HTTP connections being served now (upgraded ones not counted).
  std::size_t open_connections() const;
  // Those of them with no exchange in hand, waiting or receiving (see
  // ServerLimits::max_idle_connections).
  std::size_t idle_connections() const;

  struct Connection;  // one connection's shared stop state (defined in http_server.cpp)

  HttpServer(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router, ServerLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  template <class Stream>
  friend struct ConnectionTask;

  boost::asio::awaitable<void> serve_on(boost::asio::ip::tcp::acceptor listener, boost::asio::ssl::context* tls);
  boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                           boost::asio::ssl::context* tls);
  boost::asio::awaitable<void> wait_until_drained();
  void start(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
  std::shared_ptr<Connection> enter(boost::asio::any_io_executor connection_executor, const ClientAddress& client);
  void leave(const std::shared_ptr<Connection>& connection);
  // Called on the connection's strand whenever its phase changes.
  void set_phase(const std::shared_ptr<Connection>& connection, ExchangePhase phase);
  // With the mutex held: while too many connections are without an exchange in
  // hand, closes waiting ones. `newcomer` (just arrived, or back to waiting) is
  // refused when no other waiting connection has had its grace.
  void make_room(const std::shared_ptr<Connection>& newcomer, bool arriving);
  void evict(const std::shared_ptr<Connection>& victim);
  // After the stop deadline: ends every connection still open.
  void cut_remaining();
  void wake_drain_waiters();
  // With the descriptor table full: answers one waiting connection through the
  // reserve descriptor.
  boost::asio::awaitable<void> refuse_at_descriptor_limit(boost::asio::ip::tcp::acceptor& acceptor,
                                                          boost::asio::ssl::context* tls);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> immediate_{false};

  mutable std::mutex mutex_;  // guards the lists below and each connection's place in them
  std::list<std::shared_ptr<Connection>> connections_;
  std::list<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::list<std::shared_ptr<Connection>> waiting_;  // longest waiting first
  std::size_t receiving_ = 0;
  std::optional<limits::AddressSlots> per_address_;
  limits::AddressRate handshakes_;
  // A descriptor kept open for the moment the table is full (-1 while let go).
  int reserve_fd_ = -1;

  // Drain waiters live on this strand; the last connection to leave wakes them.
  boost::asio::any_io_executor drain_strand_;
  std::list<boost::asio::steady_timer*> drain_waiters_;  // drain strand only
};

// Serves `listener` until the process's first shutdown signal (shutdown.hpp), then
// stops the server gracefully and returns once it has drained.
boost::asio::awaitable<void> serve_until_shutdown(std::shared_ptr<HttpServer> server,
                                                  boost::asio::ip::tcp::acceptor listener);

}  // namespace qv::front
