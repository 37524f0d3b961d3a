#include "front/http2_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace qv::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// After a stop the client gets this long to answer the PING that follows the
// shutdown notice before the final GOAWAY goes out anyway.
constexpr auto kStopGrace = std::chrono::seconds(1);

// One HTTP/2 connection: the writer runs in run(), a reader task feeds the
// session, a watchdog task enforces the timeouts, and one task per request runs
// its handler. All of them run on the connection's strand, so the session needs
// no lock; run() returns only after every one of them has ended.
template <class Stream>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Stream>> {
 public:
  Http2Connection(Stream& stream, Http2Setup setup, asio::any_io_executor strand)
      : stream_(stream),
        setup_(std::move(setup)),
        session_(setup_.router, setup_.http2, setup_.peer, setup_.local),
        strand_(strand),
        signal_(strand),
        tick_(strand) {}

  asio::awaitable<void> run(beast::flat_buffer& initial) {
    auto self = this->shared_from_this();
    auto& lowest = beast::get_lowest_layer(stream_);
    // The reader and the writer overlap here, so the stream's own timeouts (one
    // deadline for both directions) give way to the watchdog's.
    lowest.expires_never();
    last_progress_ = Clock::now();
    // The server's stop reaches this connection through the hook for exactly as
    // long as run() is on the stack, however it leaves (return, exception, or its
    // frame destroyed with the event loop), and even then only through a weak
    // reference.
    StopHookScope hook_scope{setup_.stop_hook};
    *setup_.stop_hook = [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->on_stop();
    };
    if (setup_.stop_requested) on_stop();

    bool readable = true;
    if (initial.size() > 0) {
      const auto* data = static_cast<const std::uint8_t*>(initial.data().data());
      readable = session_.receive({data, initial.size()});
      initial.consume(initial.size());
      dispatch();
    }
    if (readable) {
      start_helper([](std::shared_ptr<Http2Connection> c) { return c->read_loop(); });
    } else {
      closing_ = true;
      no_reader_ = true;
    }
    start_helper([](std::shared_ptr<Http2Connection> c) { return c->watch(); });

    co_await write_loop();

    finished_ = true;
    error_code ec;
    lowest.socket().cancel(ec);  // ends the reader
    tick_.cancel();
    while (!reader_done_ && !no_reader_) co_await wait_signal();
    co_await close();
    while (helpers_ > 0) co_await wait_signal();
  }

 private:
  struct StopHookScope {
    std::function<void()>* hook;
    ~StopHookScope() { *hook = nullptr; }
  };

  // Keep-alive frames (PING, SETTINGS) read or answered are not progress: only
  // what moves a request or an answer along is.
  void note_progress() {
    if (session_.progress() == seen_progress_) return;
    seen_progress_ = session_.progress();
    last_progress_ = Clock::now();
  }

  void report_phase() {
    const std::size_t open = session_.open_streams();
    const ExchangePhase phase = session_.running_handlers() > 0 || open > session_.receiving_streams()
                                    ? ExchangePhase::working
                                : open > 0 ? ExchangePhase::receiving
                                           : ExchangePhase::waiting;
    if (phase_ && phase == *phase_) return;
    phase_ = phase;
    if (setup_.on_phase) setup_.on_phase(phase);
  }

  // Keeps count of a helper task from its start to its end, however it ends.
  struct HelperScope {
    std::shared_ptr<Http2Connection> c;
    ~HelperScope() {
      --c->helpers_;
      c->wake();
    }
  };

  template <class F>
  void start_helper(F body) {
    ++helpers_;
    asio::co_spawn(
        strand_,
        [self = this->shared_from_this(), body]() mutable -> asio::awaitable<void> {
          HelperScope scope{self};
          co_await body(self);
        },
        [](std::exception_ptr) {});
  }

  void wake() { signal_.cancel(); }

  asio::awaitable<void> wait_signal() {
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(use_tuple);
  }

  void on_stop() {
    if (stop_ || finished_) return;
    stop_ = true;
    stop_at_ = Clock::now();
    session_.announce_shutdown();
    wake();
  }

  void dispatch() {
    for (auto& exchange : session_.take_requests()) {
      start_helper([exchange = std::move(exchange)](std::shared_ptr<Http2Connection> c) mutable {
        return c->handle(exchange.stream_id, std::move(exchange.request));
      });
    }
  }

  asio::awaitable<void> handle(std::int32_t stream_id, Request request) {
    const std::string path = request.path;
    Response res;
    try {
      res = co_await setup_.router.handle(std::move(request));
    } catch (const std::exception&) {
      res = Response::empty(500);
      setup_.router.apply_layers(path, res);
    }
    session_.respond(stream_id, std::move(res));
    wake();
  }

  asio::awaitable<void> read_loop() {
    std::array<std::uint8_t, 16 * 1024> buf;
    while (!closing_ && !finished_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) break;
      const bool alive = session_.receive({buf.data(), n});
      note_progress();
      if (!alive) {
        closing_ = true;
        break;
      }
      dispatch();
      // The PING sent with the shutdown notice has come back: every stream the
      // client opened before it has been seen, the rest can be refused.
      if (stop_ && session_.stop_acknowledged()) session_.goaway();
      wake();
    }
    reader_done_ = true;
    wake();
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    for (;;) {
      if (!session_.take_output(out)) co_return;
      if (!out.empty()) {
        writing_ = true;
        write_started_ = Clock::now();
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), use_tuple);
        writing_ = false;
        out.clear();
        if (ec) co_return;
        note_progress();
        continue;
      }
      if (closing_ || reader_done_ || session_.finished()) co_return;
      report_phase();
      co_await wait_signal();
    }
  }

  asio::awaitable<void> watch() {
    const auto& limits = setup_.limits;
    const auto shortest = std::min({limits.idle, limits.request, limits.write});
    const Clock::duration period =
        std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1));
    while (!finished_) {
      tick_.expires_after(period);
      co_await tick_.async_wait(use_tuple);
      if (finished_) break;
      const auto now = Clock::now();
      if (writing_ && now - write_started_ > limits.write) {
        // The client stopped reading: nothing polite can reach it any more.
        error_code ec;
        beast::get_lowest_layer(stream_).socket().cancel(ec);
        continue;
      }
      if (session_.cut_overdue(now, limits.request) > 0) wake();
      if (stop_ && !session_.goaway_sent() && now - stop_at_ > kStopGrace) {
        session_.goaway();
        wake();
      }
      // Handlers at work are progress on our side; otherwise a connection with no
      // stream may idle for `idle`, and one with streams must move within `request`.
      if (!closing_ && !writing_ && session_.running_handlers() == 0) {
        const auto allowed = session_.open_streams() == 0 ? limits.idle : limits.request;
        if (now - last_progress_ > allowed) {
          session_.goaway();
          closing_ = true;
          wake();
        }
      }
    }
  }

  asio::awaitable<void> close() {
    auto& lowest = beast::get_lowest_layer(stream_);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (!session_.must_close_now()) {
        lowest.expires_after(std::chrono::seconds(2));
        co_await stream_.async_shutdown(use_tuple);
      }
    }
    error_code ec;
    lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    lowest.close();
  }

  Stream& stream_;
  Http2Setup setup_;
  Http2Session session_;
  asio::any_io_executor strand_;
  asio::steady_timer signal_;  // cancelled to wake whoever waits in wait_signal()
  asio::steady_timer tick_;
  std::size_t helpers_ = 0;
  bool reader_done_ = false;
  bool no_reader_ = false;
  bool closing_ = false;   // flush what is due, then close
  bool finished_ = false;  // the writer has ended
  bool writing_ = false;
  bool stop_ = false;
  std::optional<ExchangePhase> phase_;  // as last told through on_phase
  std::uint64_t seen_progress_ = 0;
  Clock::time_point last_progress_;
  Clock::time_point write_started_;
  Clock::time_point stop_at_;
};

}  // namespace

Http2Limits http2_limits_for(const Router& router, const ServerLimits& limits) {
  Http2Limits h2;
  h2.header_list_limit = limits.header_limit;
  h2.body_limit = router.body_limit().value_or(limits.default_body_limit);
  // One request of the largest size the router takes must always fit.
  h2.connection_body_limit = std::max<std::uint64_t>(h2.connection_body_limit, h2.body_limit);
  return h2;
}

bool negotiated_h2(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

template <class Stream>
asio::awaitable<bool> detect_http2_preface(Stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(have.size(), kHttp2Preface.size());
    if (have.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
    if (n == kHttp2Preface.size()) co_return true;
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return false;
    buffer.commit(got);
  }
}

template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, beast::flat_buffer& buffer, Http2Setup setup) {
  const auto strand = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Http2Connection<Stream>>(stream, std::move(setup), strand);
  co_await connection->run(buffer);
}

template asio::awaitable<bool> detect_http2_preface(beast::tcp_stream&, beast::flat_buffer&);
template asio::awaitable<bool> detect_http2_preface(TlsStream&, beast::flat_buffer&);
template asio::awaitable<void> serve_http2(beast::tcp_stream&, beast::flat_buffer&, Http2Setup);
template asio::awaitable<void> serve_http2(TlsStream&, beast::flat_buffer&, Http2Setup);

}  // namespace qv::front
