#pragma once
// The HTTP/2 protocol engine of one connection, without sockets: bytes from the
// client go in, complete requests come out for the Router, responses go in, bytes
// for the client come out. Built on nghttp2's server session with its own
// protections in force (concurrent stream limit, header list limit, rate limit of
// stream resets, CONTINUATION and control-frame flood limits).
//
// How to use it (http2_connection.cpp drives it over a socket):
//
//   Http2Session session(router, Http2Limits{...}, peer, local);
//   if (!session.receive(bytes)) { /* fatal: flush take_output(), then close */ }
//   for (auto& exchange : session.take_requests()) {
//     Response res = co_await router.handle(std::move(exchange.request));
//     session.respond(exchange.stream_id, std::move(res));   // also after a reset
//   }
//   std::string out; session.take_output(out);                // write `out`
//   if (session.finished()) { /* close the connection */ }
//
// A request body over the body limit is answered 413 and a header list over the
// header limit 431, as the HTTP/1.1 server does, with the router's layers, as soon
// as that is known; the rest of a refused body is dropped, and a client that goes
// on sending a large one gets RST_STREAM NO_ERROR once the answer is out.
// Request bodies are held only as their bytes arrive (a declared content-length
// reserves nothing), and the bytes one connection, and all connections together,
// hold at once are bounded: a stream whose body would pass either bound is reset
// with REFUSED_STREAM, its handler never having run.
// Not thread-safe: one connection's strand owns it.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "front/http_router.hpp"

struct nghttp2_session;

namespace qv::front {

// Request body bytes held in memory by HTTP/2 connections, counted across all of
// them: a hundred streams on each of many connections could otherwise each hold a
// body up to the per-request limit. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // Takes `bytes` when they fit under the limit; false (and nothing taken) otherwise.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_acq_rel); }
  std::size_t in_use() const { return used_.load(std::memory_order_acquire); }
  std::size_t limit() const { return limit_; }

  // The one budget every server of the process shares.
  static BodyBudget& process();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

inline constexpr std::size_t kProcessBodyBudget = 64 * 1024 * 1024;

struct Http2Limits {
  // Streams the client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t max_concurrent_streams = 100;
  // Total size of one request's header fields, counted as the protocol counts it
  // (name + value + 32 per field); larger ones get 431.
  std::uint32_t header_list_limit = 16 * 1024;
  std::uint64_t body_limit = 1024 * 1024;
  // Request body bytes one connection may hold at once, over all its streams, from
  // the first byte received until the handler has answered.
  std::uint64_t connection_body_limit = 4 * 1024 * 1024;
  // Shared with every other connection; never null.
  BodyBudget* process_body_budget = &BodyBudget::process();
  // Incoming stream resets: a bucket of `reset_burst` tokens refilled at
  // `reset_rate` per second; an empty bucket ends the connection. This is what
  // keeps a rapid open-and-reset flood from keeping handlers busy.
  std::uint64_t reset_burst = 1000;
  std::uint64_t reset_rate = 33;
  // Requests whose handlers may still run on one connection, reset streams
  // included; streams opened beyond it are refused.
  std::size_t max_running_handlers = 200;
};

class Http2Session {
 public:
  struct Exchange {
    std::int32_t stream_id = 0;
    Request request;
  };

  Http2Session(const Router& router, const Http2Limits& limits, boost::asio::ip::tcp::endpoint peer,
               boost::asio::ip::tcp::endpoint local);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds bytes read from the client (the connection preface included). False when
  // the connection must end: a protocol error or a flood; what take_output() still
  // gives (a GOAWAY) should be written before closing.
  bool receive(std::span<const std::uint8_t> bytes);

  // Requests completely received since the last call, for the router.
  std::vector<Exchange> take_requests();

  // The router's answer to one exchange. Every exchange taken must be answered
  // exactly once, also when its stream has been reset meanwhile (then nothing is
  // sent): that is how the session counts handlers still running.
  void respond(std::int32_t stream_id, Response response);

  // Appends the bytes due to the client (at most about `max_bytes`). False on a
  // fatal error of the session.
  bool take_output(std::string& out, std::size_t max_bytes = 256 * 1024);

  // Graceful stop, first step: tells the client that no new streams will be taken
  // soon (GOAWAY with the highest stream id) and sends a PING; once its answer
  // arrives (stop_acknowledged()), every request the client sent before it has
  // been seen, and goaway() closes the door on the rest.
  void announce_shutdown();
  bool stop_acknowledged() const { return ping_acked_; }
  // GOAWAY naming the last stream taken: those streams finish, later ones are refused.
  void goaway(std::uint32_t error_code = 0);
  bool goaway_sent() const { return goaway_sent_; }

  // Nothing more to read or write: the connection may close.
  bool finished() const;
  // The client sent no preface or floods the connection: close without writing.
  bool must_close_now() const { return close_now_; }
  // Open streams (requests being received, handled, or answered).
  std::size_t open_streams() const { return streams_.size(); }
  // Streams whose request the client is still sending.
  std::size_t receiving_streams() const;
  // Resets (CANCEL) every stream whose request has not fully arrived within
  // `limit` of its HEADERS; returns how many. A body trickled a byte at a time
  // keeps the connection moving but never gets past its deadline.
  std::size_t cut_overdue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration limit);
  // Handlers started and not yet answered (reset streams included).
  std::size_t running_handlers() const { return running_; }
  // Request body bytes this connection holds now.
  std::size_t held_body_bytes() const { return held_; }
  // Grows with every frame that moves a request or its answer along (request
  // headers, body data, stream flow-control updates, response frames sent). PING,
  // SETTINGS and empty DATA frames do not move it: keep-alive chatter is not work,
  // so it must not hold an otherwise idle connection open.
  std::uint64_t progress() const { return progress_; }

 private:
  struct Stream {
    Request request;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    bool request_done = false;  // the client's side of the stream has ended
    bool dispatched = false;    // handed to the router
    bool answered = false;      // a response was submitted
    bool head = false;
    bool response_done = false;  // the answer's last frame has been sent
    std::size_t discarded = 0;   // refused body bytes dropped since the answer
    bool stop_client = false;    // the client should stop sending this body
    bool reset_sent = false;
    Response response;
    std::size_t body_sent = 0;
    std::size_t held = 0;  // body bytes counted against the budgets
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  };
  struct Callbacks;

  Stream* find(std::int32_t stream_id);
  void on_request_complete(std::int32_t stream_id, Stream& stream);
  void maybe_stop_client(std::int32_t stream_id, Stream& stream);
  void refuse(std::int32_t stream_id, Stream& stream, unsigned status, std::string text, std::string_view path);
  void submit(std::int32_t stream_id, Stream& stream, Response response);
  bool hold(Stream& stream, std::size_t bytes);
  void release(std::size_t bytes);
  void release(Stream& stream) { release(std::exchange(stream.held, 0)); }
  void refuse_for_memory(std::int32_t stream_id, Stream& stream);

  const Router& router_;
  Http2Limits limits_;
  boost::asio::ip::tcp::endpoint peer_;
  boost::asio::ip::tcp::endpoint local_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<Exchange> ready_;
  std::size_t running_ = 0;
  std::size_t held_ = 0;  // body bytes of streams and of exchanges not yet answered
  std::map<std::int32_t, std::size_t> handler_held_;  // exchange -> its body bytes
  std::uint64_t progress_ = 0;
  bool ping_acked_ = false;
  bool ping_sent_ = false;
  bool goaway_sent_ = false;
  bool failed_ = false;
  bool close_now_ = false;
};

}  // namespace qv::front
