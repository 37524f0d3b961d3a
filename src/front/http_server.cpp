#include "front/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <new>
#include <exception>
#include <string>
#include <utility>

#include "base/relay_events.hpp"
#include "front/http2_connection.hpp"
#include "app/allocation_failure.hpp"
#include "front/shutdown.hpp"

namespace qv::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What a stop needs to reach one connection. Its fields are touched only on the
// connection's strand, where its task runs, but for those under the server's mutex.
struct HttpServer::Connection {
  explicit Connection(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  bool stop_requested = false;
  // Set while the connection waits for the first byte of its next request (or
  // for its TLS handshake): that wait is what a graceful stop may cut short.
  beast::tcp_stream* idle = nullptr;
  // Set while the connection speaks HTTP/2: a stop sends GOAWAY through it.
  std::function<void()> on_stop;
  // The stream while the task owns it, and whether the bound of waiting
  // connections closed it.
  beast::tcp_stream* stream = nullptr;
  bool evicted = false;
  // Plain HTTP before its first request: a connection closed for a bound is
  // answered 503 then, so that the request its client sends gets an answer.
  bool answers_refusal = false;
  // Refused on arrival for a bound (set before the task starts).
  bool refused = false;

  // Under the server's mutex: waiting (listed in the server's waiting list at
  // waiting_pos), receiving, working, or chosen to be closed for the bound.
  enum class Place { waiting, receiving, working, evicting };
  Place place = Place::waiting;
  std::list<std::shared_ptr<Connection>>::iterator waiting_pos;
  std::chrono::steady_clock::time_point waiting_since;
  limits::AddressSlot slot;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void ignore_exception(std::exception_ptr) {}

// A reset connection or an exhausted resource says nothing about the listener;
// accepting goes on.
bool passing_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec.value() == EPROTO || ec.value() == EPERM || ec.value() == EINTR || ec.value() == EAGAIN ||
         ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}
std::string endpoint_text(const tcp::acceptor& acceptor) {
  error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return {};
  const auto address = local.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(local.port());
}
bool resource_error(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}
bool descriptor_error(const error_code& ec) { return ec.value() == EMFILE || ec.value() == ENFILE; }

// How long a refused client gets to read its 503 before the connection closes.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

Request to_request(http::request<http::string_body>&& msg, const tcp::endpoint& peer, const tcp::endpoint& local) {
  Request req;
  req.method = std::string(msg.method_string());
  const std::string_view target = msg.target();
  const std::size_t question = target.find('?');
  req.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) req.query = std::string(target.substr(question + 1));
  for (const auto& field : msg) req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(msg.body());
  req.peer = peer;
  req.local = local;
  return req;
}

template <class Stream>
asio::awaitable<error_code> write_response(Stream& stream, Response res, unsigned version, bool head, bool keep_alive,
                                           std::chrono::steady_clock::duration timeout) {
  if (res.status < 100 || res.status > 999) res = Response::empty(500);
  http::response<http::string_body> msg;
  msg.version(version);
  msg.result(res.status);
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  if (head) {
    // The router has put the length of the body a GET would get.
    if (!msg.has_content_length() && !bodiless) msg.content_length(res.body.size());
  } else {
    if (!bodiless) msg.body() = std::move(res.body);
    msg.prepare_payload();
  }
  msg.keep_alive(keep_alive);
  beast::get_lowest_layer(stream).expires_after(timeout);
  auto [ec, n] = co_await http::async_write(stream, msg, use_tuple);
  co_return ec;
}

// A 503 for a connection refused for a bound, then a lingering close: whatever
// the client still sends is read and dropped until it closes (or the linger
// ends), since closing with its request unread would reset the connection and
// could destroy the answer before the client reads it.
asio::awaitable<void> refuse_for_capacity(beast::tcp_stream& stream, const Router& router) {
  Response res = Response::empty(503);
  router.apply_layers("", res);
  const error_code written = co_await write_response(stream, std::move(res), 11, false, false, kRefusalLinger);
  error_code ec;
  if (!written) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kRefusalLinger);
    std::array<char, 1024> sink;
    for (;;) {
      auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
      if (read_ec) break;
    }
  }
  stream.socket().close(ec);
}

template <class Stream>
asio::awaitable<void> close_gracefully(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    lowest.expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(use_tuple);
  }
  error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.close();
}

}  // namespace

// One connection's task: requests one after the other (keep-alive), until the
// client leaves, a timeout strikes, a stop arrives or an upgrade takes it over.
template <class Stream>
struct ConnectionTask {
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<HttpServer::Connection> conn;
  tcp::endpoint peer;
  tcp::endpoint local;
  bool counted = true;  // still counted among the server's open connections

  ConnectionTask(std::shared_ptr<HttpServer> s, std::shared_ptr<HttpServer::Connection> c, tcp::endpoint p,
                 tcp::endpoint l)
      : server(std::move(s)), conn(std::move(c)), peer(p), local(l) {}
  ConnectionTask(ConnectionTask&& o) noexcept
      : server(std::move(o.server)), conn(std::move(o.conn)), peer(o.peer), local(o.local),
        counted(std::exchange(o.counted, false)) {}
  ConnectionTask& operator=(ConnectionTask&&) = delete;
  // However the task ends (answered, failed, destroyed with the event loop), the
  // server stops counting it, so a graceful stop never waits for a dead connection.
  ~ConnectionTask() {
    if (counted) server->leave(conn);
  }

  // The stream is reachable by the idle bound exactly while this task holds it.
  struct StreamScope {
    HttpServer::Connection& conn;
    StreamScope(HttpServer::Connection& c, beast::tcp_stream& s) : conn(c) { conn.stream = &s; }
    ~StreamScope() { conn.stream = nullptr; }
  };

  asio::awaitable<void> run(Stream stream) {
    const ServerLimits& limits = server->limits_;
    const Router& router = *server->router_;
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    StreamScope scope(*conn, lowest);
    constexpr bool plain = std::is_same_v<Stream, beast::tcp_stream>;
    if constexpr (plain) {
      conn->answers_refusal = true;
      if (conn->refused || conn->evicted) {
        co_await refuse_for_capacity(stream, router);
        co_return;
      }
    }
    if (conn->evicted) co_return;

    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (negotiated_h2(stream)) {
        co_await serve_h2(stream, buffer);
        co_return;
      }
    }
    bool first = true;
    for (;;) {
      // After a stop, only a request whose first bytes are already here is served.
      if (conn->stop_requested && buffer.size() == 0 && !bytes_waiting(lowest)) break;
      if (buffer.size() == 0) {
        conn->idle = &lowest;
        lowest.expires_after(limits.idle);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
        conn->idle = nullptr;
        if (ec) {
          if constexpr (plain) {
            if (conn->evicted && conn->answers_refusal) co_await refuse_for_capacity(stream, router);
          }
          co_return;
        }
        buffer.commit(n);
      }
      // Part of a request is here: from now on the bound of waiting connections
      // never closes this one for a newcomer.
      server->set_phase(conn, ExchangePhase::receiving);
      conn->answers_refusal = false;
      // A client with prior knowledge of HTTP/2 opens with its preface.
      if (std::exchange(first, false)) {
        lowest.expires_after(limits.request);
        const bool h2 = co_await detect_http2_preface(stream, buffer);
        if (h2) {
          co_await serve_h2(stream, buffer);
          co_return;
        }
      }
      // The first bytes of a request are here: from now on this exchange is in
      // progress, and a graceful stop waits for its answer.
      http::request_parser<http::string_body> parser;
      parser.header_limit(limits.header_limit);
      parser.body_limit(boost::none);  // decided per route below
      lowest.expires_after(limits.request);
      auto [ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await fail(stream, router, "", 431, "Request header fields too large\n");
        } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                   ec != asio::error::eof && ec != asio::error::connection_reset &&
                   ec != asio::error::operation_aborted) {
          co_await fail(stream, router, "", 400, "Bad request\n");
        }
        co_return;
      }
      auto& header = parser.get();
      const std::string method(header.method_string());
      const std::string_view target = header.target();
      const std::string path(target.substr(0, target.find('?')));
      const unsigned version = header.version();

      const std::uint64_t limit = router.body_limit().value_or(limits.default_body_limit);
      if (auto length = parser.content_length(); length && *length > limit) {
        co_await fail(stream, router, path, 413, "Request body too large\n");
        co_return;
      }
      parser.body_limit(limit);
      if (!parser.is_done()) {
        if (auto expect = header.find(http::field::expect);
            expect != header.end() && iequals(expect->value(), "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          co_await http::async_write(stream, go_on, use_tuple);
        }
        auto [body_ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (body_ec == http::error::body_limit) {
          co_await fail(stream, router, path, 413, "Request body too large\n");
          co_return;
        }
        if (body_ec) co_return;
      }

      // A whole request is in hand.
      server->set_phase(conn, ExchangePhase::working);

      if (const UpgradeHandler* upgrade = router.find_upgrade(method, path)) {
        // The endpoint owns the connection from here on; a stop does not wait for it.
        lowest.expires_never();
        counted = false;
        server->leave(conn);
        conn->stream = nullptr;
        if constexpr (std::is_same_v<Stream, TlsStream>) {
          if (upgrade->tls) co_await upgrade->tls(std::move(stream), parser.release(), std::move(buffer));
        } else {
          if (upgrade->plain) co_await upgrade->plain(std::move(stream), parser.release(), std::move(buffer));
        }
        co_return;
      }

      const bool head = method == "HEAD";
      bool keep_alive = parser.get().keep_alive();
      Response res;
      try {
        res = co_await router.handle(to_request(parser.release(), peer, local));
      } catch (const std::exception&) {
        res = Response::empty(500);
        router.apply_layers(path, res);
      }
      keep_alive = keep_alive && !conn->stop_requested && !server->stopping();
      const error_code written = co_await write_response(stream, std::move(res), version, head, keep_alive, limits.write);
      if (written) co_return;
      if (!keep_alive) break;
      server->set_phase(conn, ExchangePhase::waiting);
      if (conn->evicted) co_return;
    }
    co_await close_gracefully(stream);
  }

  asio::awaitable<void> serve_h2(Stream& stream, beast::flat_buffer& buffer) {
    const Router& router = *server->router_;
    Http2Setup setup{router, server->limits_, http2_limits_for(router, server->limits_), peer, local,
                     &conn->on_stop, conn->stop_requested || server->stopping(),
                     [server = server, conn = conn](ExchangePhase phase) { server->set_phase(conn, phase); }};
    co_await serve_http2(stream, buffer, std::move(setup));
  }

  static bool bytes_waiting(beast::tcp_stream& lowest) {
    error_code ec;
    return lowest.socket().available(ec) > 0 && !ec;
  }

  // An answer the server gives itself; the connection closes after it.
  static asio::awaitable<void> fail(Stream& stream, const Router& router, std::string_view path, unsigned status,
                                    std::string text) {
    Response res = Response::text(status, std::move(text));
    router.apply_layers(path, res);
    co_await write_response(stream, std::move(res), 11, false, false, std::chrono::seconds(5));
    co_await close_gracefully(stream);
  }
};

std::shared_ptr<HttpServer> HttpServer::create(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                                               ServerLimits limits) {
  return std::make_shared<HttpServer>(std::move(executor), std::move(router), limits);
}

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router, ServerLimits limits)
    : executor_(executor),
      router_(std::move(router)),
      limits_(std::move(limits)),
      handshakes_(limits_.tls_handshakes_per_address),
      reserve_fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      drain_strand_(asio::make_strand(executor)) {
  if (limits_.max_connections_per_address > 0) per_address_.emplace(limits::AddressCaps{
        limits_.max_connections_per_address,
        limits_.max_connections_per_ipv6_48 > 0 ? limits_.max_connections_per_ipv6_48
                                                : limits::default_per_ipv6_48(limits_.max_connections_per_address)});
}

HttpServer::~HttpServer() {
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::size_t HttpServer::idle_connections() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + receiving_;
}

std::shared_ptr<HttpServer::Connection> HttpServer::enter(asio::any_io_executor connection_executor,
                                                          const ClientAddress& client) {
  auto conn = std::make_shared<Connection>(std::move(connection_executor));
  std::lock_guard lock(mutex_);
  // The task has not started yet, so these writes need no strand.
  if (stopping_) conn->stop_requested = true;
  const bool over_total = limits_.max_connections > 0 && connections_.size() >= limits_.max_connections;
  connections_.push_back(conn);
  if (over_total || (per_address_ && !per_address_->try_take(client))) {
    conn->refused = true;
    conn->place = Connection::Place::evicting;
    return conn;
  }
  if (per_address_) conn->slot = limits::AddressSlot(&*per_address_, client);
  // A new connection waits until it has sent part of a request.
  conn->waiting_since = std::chrono::steady_clock::now();
  conn->waiting_pos = waiting_.insert(waiting_.end(), conn);
  make_room(conn, true);
  return conn;
}

void HttpServer::leave(const std::shared_ptr<Connection>& conn) {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    connections_.remove(conn);
    if (conn->place == Connection::Place::waiting) waiting_.erase(conn->waiting_pos);
    if (conn->place == Connection::Place::receiving) --receiving_;
    conn->place = Connection::Place::working;
    drained = connections_.empty() && stopping_;
  }
  conn->slot.reset();
  if (drained) wake_drain_waiters();
}

void HttpServer::set_phase(const std::shared_ptr<Connection>& conn, ExchangePhase phase) {
  std::lock_guard lock(mutex_);
  using Place = Connection::Place;
  const Place to = phase == ExchangePhase::waiting     ? Place::waiting
                   : phase == ExchangePhase::receiving ? Place::receiving
                                                       : Place::working;
  const Place from = conn->place;
  if (from == to) return;
  // Leaving an eviction not carried out yet calls it off: the client has sent
  // something after all.
  if (from == Place::waiting) waiting_.erase(conn->waiting_pos);
  if (from == Place::receiving) --receiving_;
  conn->place = to;
  if (to == Place::receiving) {
    ++receiving_;
    // Back from work to a request still arriving (HTTP/2): it counts in the
    // bound again, but nobody is refused for it.
    if (from == Place::working) make_room(nullptr, false);
  } else if (to == Place::waiting) {
    conn->waiting_since = std::chrono::steady_clock::now();
    conn->waiting_pos = waiting_.insert(waiting_.end(), conn);
    make_room(conn, false);
  }
}

void HttpServer::make_room(const std::shared_ptr<Connection>& newcomer, bool arriving) {
  const auto now = std::chrono::steady_clock::now();
  while (waiting_.size() + receiving_ > limits_.max_idle_connections && !waiting_.empty()) {
    auto oldest = waiting_.front();
    if (oldest != newcomer && now - oldest->waiting_since >= limits_.waiting_grace) {
      evict(oldest);
      continue;
    }
    if (!newcomer || newcomer->place != Connection::Place::waiting) return;
    // Everyone else has just arrived or has begun a request: the newcomer is the
    // one turned away.
    if (arriving) {
      waiting_.erase(newcomer->waiting_pos);
      newcomer->place = Connection::Place::evicting;
      newcomer->refused = true;
      return;
    }
    evict(newcomer);
    return;
  }
}

void HttpServer::evict(const std::shared_ptr<Connection>& victim) {
  waiting_.erase(victim->waiting_pos);
  victim->place = Connection::Place::evicting;
  asio::post(victim->executor, [self = shared_from_this(), victim] {
    {
      std::lock_guard lock(self->mutex_);
      if (victim->place != Connection::Place::evicting) return;
    }
    // On the connection's strand: whatever it waits for (handshake, request
    // bytes, the next stream) fails, and its task ends; a plain connection that
    // never sent a request is answered 503 first.
    victim->evicted = true;
    if (victim->stream) {
      error_code ec;
      if (!victim->answers_refusal) victim->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      victim->stream->cancel();
    }
  });
}

void HttpServer::wake_drain_waiters() {
  asio::post(drain_strand_, [self = shared_from_this()] {
    for (auto* timer : self->drain_waiters_) timer->cancel();
  });
}

void HttpServer::stop(StopMode mode) {
  app::fail_allocation_for_test(app::AllocationPoint::stop);
  if (mode == StopMode::immediate) immediate_ = true;
  stopping_ = true;
  std::list<std::shared_ptr<tcp::acceptor>> acceptors;
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    acceptors = acceptors_;
    connections = connections_;
  }
  for (auto& acceptor : acceptors) {
    asio::post(acceptor->get_executor(), [acceptor] {
      error_code ec;
      acceptor->close(ec);
    });
  }
  for (auto& conn : connections) {
    asio::post(conn->executor, [conn] {
      conn->stop_requested = true;
      if (conn->on_stop) conn->on_stop();
      // A request whose bytes are already here is in progress, not idle.
      error_code ec;
      if (conn->idle && conn->idle->socket().available(ec) == 0) conn->idle->cancel();
    });
  }
  wake_drain_waiters();
}

int HttpServer::listener_descriptor() const {
  std::lock_guard lock(mutex_);
  for (const auto& acceptor : acceptors_)
    if (acceptor->is_open()) return acceptor->native_handle();
  return -1;
}

void HttpServer::close_listeners() {
  std::list<std::shared_ptr<tcp::acceptor>> acceptors;
  {
    std::lock_guard lock(mutex_);
    acceptors = acceptors_;
  }
  // Each acceptor was assigned its descriptor, so closing it also takes it out of
  // this process's event loop, while the socket lives on in the new process.
  for (auto& acceptor : acceptors) {
    error_code ec;
    acceptor->close(ec);
  }
}

void HttpServer::cut_remaining() {
  immediate_ = true;
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections = connections_;
  }
  for (auto& conn : connections) {
    asio::post(conn->executor, [conn] {
      conn->stop_requested = true;
      if (!conn->stream) return;
      error_code ec;
      conn->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      conn->stream->cancel();
    });
  }
}

asio::awaitable<void> HttpServer::wait_until_drained() {
  const auto deadline = std::chrono::steady_clock::now() + limits_.stop_deadline;
  asio::steady_timer timer(drain_strand_, deadline);
  while (!immediate_ && open_connections() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Whoever still trickles a request or holds back its answer has had its
      // time: the stop must end before the service manager loses patience.
      cut_remaining();
      co_return;
    }
    drain_waiters_.push_back(&timer);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    drain_waiters_.remove(&timer);
  }
}

void HttpServer::start(tcp::socket socket, asio::ssl::context* tls) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // the client is already gone
  // Counted as the per-address limits count a peer, but for a trusted proxy: its
  // clients' requests are yet to be read, and it carries all of them.
  const std::string peer_text = peer.address().to_string();
  ClientAddress client = limits::client_address(peer_text, {}, {}, limits_.trusted_proxies);
  if (const auto ip = limits::parse_ip(peer_text); ip && limits_.trusted_proxies.contains(*ip)) client.counted = false;
  if (tls && client.counted && !handshakes_.admit(client.key, std::chrono::steady_clock::now())) return;
  const tcp::endpoint local = socket.local_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) std::fprintf(stderr, "TCP_NODELAY: %s\n", ec.message().c_str());

  auto executor = socket.get_executor();
  auto conn = enter(executor, client);
  auto self = shared_from_this();
  if (!tls) {
    asio::co_spawn(
        executor,
        [task = ConnectionTask<beast::tcp_stream>{self, conn, peer, local},
         stream = beast::tcp_stream(std::move(socket))]() mutable -> asio::awaitable<void> {
          co_await task.run(std::move(stream));
        },
        ignore_exception);
    return;
  }
  if (conn->refused) {
    // No handshake is spent on a connection turned away.
    leave(conn);
    return;
  }
  asio::co_spawn(
      executor,
      [task = ConnectionTask<TlsStream>{self, conn, peer, local}, socket = std::move(socket), tls,
       limits = &limits_]() mutable -> asio::awaitable<void> {
        TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
        auto& lowest = beast::get_lowest_layer(stream);
        bool handshaken = false;
        {
          // A handshake is not an exchange yet: a stop may cut it short, and the
          // bound of waiting connections may close it.
          typename ConnectionTask<TlsStream>::StreamScope scope(*task.conn, lowest);
          if (task.conn->evicted) co_return;
          task.conn->idle = &lowest;
          lowest.expires_after(limits->tls_handshake);
          auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
          task.conn->idle = nullptr;
          handshaken = !ec && !task.conn->stop_requested && !task.conn->evicted;
        }
        if (!handshaken) co_return;
        co_await task.run(std::move(stream));
      },
      ignore_exception);
}

void HttpServer::serve_connection(tcp::socket socket) {
  // Moved onto a strand of its own, where the stop of this server can reach it.
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  tcp::socket own(asio::make_strand(executor_));
  own.assign(protocol, socket.release(), ec);
  if (!ec) start(std::move(own), nullptr);
}

void HttpServer::serve_connection(tcp::socket socket, asio::ssl::context& tls) {
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  tcp::socket own(asio::make_strand(executor_));
  own.assign(protocol, socket.release(), ec);
  if (!ec) start(std::move(own), &tls);
}

asio::awaitable<void> HttpServer::accept_loop(std::shared_ptr<tcp::acceptor> acceptor, asio::ssl::context* tls) {
  asio::steady_timer pause(acceptor->get_executor());
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(executor_), use_tuple);
    if (stopping_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (!passing_accept_error(ec)) throw boost::system::system_error(ec, "accept");
      if (descriptor_error(ec) && reserve_fd_ >= 0) {
        co_await refuse_at_descriptor_limit(*acceptor, tls);
        continue;
      }
      if (resource_error(ec)) {
        // Out of descriptors or memory: give finished connections a moment to
        // return theirs instead of spinning.
        base::accept_failed(endpoint_text(*acceptor), ec.message());
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        if (reserve_fd_ < 0) reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      continue;
    }
    bool out_of_memory = false;
    try {
      start(std::move(socket), tls);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (out_of_memory) {
      // The connection goes (its socket closes with the failed task); the
      // server stays and tries the next one after a moment.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
    }
  }
}

asio::awaitable<void> HttpServer::refuse_at_descriptor_limit(tcp::acceptor& acceptor, asio::ssl::context* tls) {
  ::close(std::exchange(reserve_fd_, -1));
  auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
  if (!ec) {
    if (tls) {
      // No handshake for a refusal: the close is the answer.
      socket.close(ec);
    } else {
      // Accepting waits meanwhile, so the freed descriptor serves exactly one
      // client at a time and nothing spins while the table stays full.
      beast::tcp_stream stream(std::move(socket));
      co_await refuse_for_capacity(stream, *router_);
    }
  }
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

asio::awaitable<void> HttpServer::serve_on(tcp::acceptor listener, asio::ssl::context* tls) {
  auto self = shared_from_this();
  // The acceptor moves onto a strand of its own, where stop() can close it safely.
  auto strand = asio::make_strand(executor_);
  error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) throw boost::system::system_error(ec, "listener");
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  acceptor->assign(protocol, listener.release(), ec);
  if (ec) throw boost::system::system_error(ec, "listener");
  {
    std::lock_guard lock(mutex_);
    acceptors_.push_back(acceptor);
  }
  std::exception_ptr failure;
  try {
    co_await asio::co_spawn(strand, accept_loop(acceptor, tls), asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    acceptors_.remove(acceptor);
  }
  if (failure) std::rethrow_exception(failure);
  if (!immediate_) co_await asio::co_spawn(drain_strand_, wait_until_drained(), asio::use_awaitable);
}

asio::awaitable<void> HttpServer::serve(tcp::acceptor listener) { return serve_on(std::move(listener), nullptr); }

asio::awaitable<void> HttpServer::serve_tls(tcp::acceptor listener, asio::ssl::context& tls) {
  return serve_on(std::move(listener), &tls);
}

namespace {
asio::awaitable<void> stop_at_shutdown_signal(std::shared_ptr<HttpServer> server) {
  co_await shutdown_signal();
  try {
    server->stop();
  } catch (const std::bad_alloc&) {
    end_stop_at_once();
  }
}
}  // namespace

// (No co_await inside an argument list here or below: GCC 12 destroys the other
// arguments' temporaries twice when one is there.)
asio::awaitable<void> serve_until_shutdown(std::shared_ptr<HttpServer> server, tcp::acceptor listener) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, stop_at_shutdown_signal(server), asio::detached);
  try {
    co_await server->serve(std::move(listener));
  } catch (const std::bad_alloc&) {
    // Running out of memory while draining does not make the stop a failure.
    if (!shutdown_requested()) throw;
    end_stop_at_once();
  }
}

}  // namespace qv::front
