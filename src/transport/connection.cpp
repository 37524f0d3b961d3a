// The task of one WebSocket connection. Everything it does runs on the
// connection's own strand: a reader that serves the browser's messages and a
// writer that alone writes the socket (queued messages, keep-alive pings, the
// close). The decisions come from connection_limits; this file only acts on them.
#include "transport/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/outbound.hpp"
#include "base/relay_counters.hpp"
#include "limits/connection_limits.hpp"
#include "lobby/connection_lifecycle.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/packet_relay.hpp"
#include "wire/command.hpp"
#include "wire/events.hpp"

namespace qv::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
using Strand = net::strand<net::any_io_executor>;

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, Strand strand, std::shared_ptr<app::AppState> app, app::Permit permit)
      : strand_(strand),
        ws_(std::move(stream)),
        signal_(strand),
        watchdog_(strand),
        app_(std::move(app)),
        permit_(std::move(permit)),
        handle_(make_connection()),
        loop_(app_->clock.now()) {}

  // Whatever way the task ended, later queue_message calls for it must fail.
  ~Connection() { handle_->close(); }

  net::awaitable<void> run(UpgradeRequest request, beast::flat_buffer leftover) {
    try {
      if (!co_await accept(request, leftover)) co_return;
    } catch (const std::exception&) {
      co_return;
    }
    start();
    net::co_spawn(strand_, read_loop(this->shared_from_this()), net::detached);
    try {
      co_await write_loop();
    } catch (const std::exception&) {
    }
    co_await shut_down();
  }

 private:
  lobby::RelayState& relay() { return app_->relay; }
  Instant now() const { return app_->clock.now(); }

  // ---- handshake ------------------------------------------------------------

  net::awaitable<bool> accept(const UpgradeRequest& request, const beast::flat_buffer& leftover) {
    ws_.read_message_max(limits::kMaxMessageBytes);
    guard_begin(limits::kWriteLimit);
    beast::error_code ec;
    if (leftover.size() == 0) {
      std::tie(ec) = co_await ws_.async_accept(request, kAwait);
    } else {
      // A client sent frames right behind its request. The library takes them
      // only together with the request's own bytes, so both are handed over.
      std::ostringstream raw;
      raw << request << beast::buffers_to_string(leftover.data());
      std::string bytes = std::move(raw).str();
      std::tie(ec) = co_await ws_.async_accept(net::buffer(bytes), kAwait);
    }
    guard_end();
    co_return !ec;
  }

  void start() {
    // The waker runs on whatever thread queued a message, often under the state
    // lock: it only schedules the writer on this connection's strand, and holds
    // no strong reference, so a queue that outlives its task wakes nothing.
    std::weak_ptr<Connection> weak = this->shared_from_this();
    handle_->set_waker([weak, strand = strand_] {
      net::post(strand, [weak] {
        if (auto self = weak.lock()) self->signal_.cancel();
      });
    });
    // The library answers a browser's Ping with a Pong carrying the same payload
    // by itself; the frame still proves the browser alive and must come from the
    // seat's current owner.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close || ending_) return;
      if (!still_owner()) {
        request_end();
        return;
      }
      limits::note_received(loop_, now());
    });
    reader_done_ = false;
  }

  // ---- reading --------------------------------------------------------------

  // `keep` holds the connection alive for as long as the reader runs.
  net::awaitable<void> read_loop(std::shared_ptr<Connection> /*keep*/) {
    beast::flat_buffer buffer;
    try {
      while (!ending_) {
        auto [ec, bytes] = co_await ws_.async_read(buffer, kAwait);
        base::relay_counters().websocket_bytes_received.add(bytes);  // metrics (ops)
        if (ending_) break;
        if (ec || !on_message(buffer)) {
          request_end();
          break;
        }
        buffer.consume(buffer.size());
      }
    } catch (const std::exception&) {
      request_end();
    }
    reader_done_ = true;
    signal_.cancel();
  }

  // False when the connection must end.
  bool on_message(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    if (!ws_.got_text()) return on_binary({static_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!still_owner()) return false;
    Instant t = now();
    limits::note_received(loop_, t);
    return on_text({static_cast<const char*>(data.data()), data.size()}, t);
  }

  bool on_text(std::string_view text, Instant t) {
    if (limits::control_text_too_large(text.size())) return report("Control message too large");
    auto command = wire::read_command(text);
    if (!command) {
      base::relay_counters().command(base::kInvalidCommandSlot, true);  // metrics (ops)
      return report("Invalid command");
    }
    switch (limits::admit_control(loop_, limits::classify(*command), t)) {
      case limits::ControlVerdict::drop: return true;
      case limits::ControlVerdict::close: return false;
      case limits::ControlVerdict::dispatch: break;
    }
    bool registers = limits::registers_connection(*command);
    lobby::Result result;
    {
      std::lock_guard lock(app_->state_lock);
      result = lobby::dispatch_command(relay(), seat_, handle_, std::move(*command));
    }
    if (!result && registers) loop_.registered = true;
    return result ? report(*result) : true;
  }

  // Packets are the hot path: the ownership check and the relay share one hold of
  // the lock (the counters in between are a few instructions).
  bool on_binary(std::span<const std::uint8_t> bytes) {
    lobby::Result result;
    {
      std::lock_guard lock(app_->state_lock);
      if (seat_ && !lobby::seat_still_owned(relay(), *seat_, handle_, false)) return false;
      limits::note_received(loop_, now());
      if (!limits::admit_binary(loop_)) return false;
      result = lobby::handle_binary(relay(), seat_, handle_, bytes);
    }
    return result ? report(*result) : true;
  }

  // An error text becomes an `error` event, queued like every other message.
  bool report(std::string_view text) {
    if (limits::count_error(loop_) == limits::ErrorVerdict::close) return false;
    return queue_message(handle_, Message::text(make_payload(wire::event_error(text))));
  }

  // A browser whose seat went to another connection, or was lost, is done.
  bool still_owner() {
    if (!seat_) return true;
    std::lock_guard lock(app_->state_lock);
    return lobby::seat_still_owned(relay(), *seat_, handle_, false);
  }

  void request_end() {
    if (ending_) return;
    ending_ = true;
    signal_.cancel();
  }

  // ---- writing --------------------------------------------------------------

  net::awaitable<void> write_loop() {
    limits::TickSchedule ticks(now());
    std::vector<Message> batch;
    batch.reserve(OutboundQueue::kCapacity);
    while (!ending_) {
      if (ticks.due(now())) {
        ticks.advance();
        if (!co_await keep_alive_tick()) break;
        continue;
      }
      if (handle_->take_all(batch) > 0) {
        bool ok = co_await write_batch(batch);
        batch.clear();
        if (!ok) break;
        continue;
      }
      if (handle_->closed()) break;
      // Sleep until the next tick unless a message arrived since take_all.
      if (!handle_->arm_waker()) continue;
      signal_.expires_at(ticks.next());
      co_await signal_.async_wait(kAwait);
    }
    ending_ = true;
  }

  // Messages leave back to back in the order they were queued.
  net::awaitable<bool> write_batch(std::vector<Message>& batch) {
    for (auto& message : batch) {
      if (ending_) co_return false;
      if (!co_await write_one(message)) co_return false;
      message.data.reset();
    }
    co_return true;
  }

  net::awaitable<bool> write_one(const Message& message) {
    std::string_view bytes = message.data ? std::string_view(*message.data) : std::string_view();
    beast::error_code ec;
    switch (message.kind) {
      case MessageKind::close:
        // The relay asked this browser to go: the disconnect steps send the close frame.
        co_return false;
      case MessageKind::text:
      case MessageKind::binary: {
        ws_.binary(message.kind == MessageKind::binary);
        guard_begin(limits::kWriteLimit);
        auto [e, n] = co_await ws_.async_write(net::buffer(bytes.data(), bytes.size()), kAwait);
        ec = e;
        break;
      }
      case MessageKind::ping:
      case MessageKind::pong: {
        // A control frame carries at most 125 bytes; a longer one could not be sent.
        if (bytes.size() > websocket::ping_data::static_capacity) co_return true;
        websocket::ping_data payload(bytes.data(), bytes.size());
        guard_begin(limits::kWriteLimit);
        if (message.kind == MessageKind::ping)
          std::tie(ec) = co_await ws_.async_ping(payload, kAwait);
        else
          std::tie(ec) = co_await ws_.async_pong(payload, kAwait);
        break;
      }
    }
    guard_end();
    co_return !ec;
  }

  // False when the connection must end.
  net::awaitable<bool> keep_alive_tick() {
    bool owned = true;
    {
      std::lock_guard lock(app_->state_lock);
      lobby::run_sweep(relay());
      seat_ = lobby::find_seat(relay(), handle_);
      if (seat_) owned = lobby::seat_still_owned(relay(), *seat_, handle_, true);
    }
    if (limits::tick_verdict(loop_, now(), seat_.has_value(), owned) != limits::TickVerdict::keep) co_return false;
    guard_begin(limits::kWriteLimit);
    auto [ec] = co_await ws_.async_ping(websocket::ping_data{}, kAwait);
    guard_end();
    co_return !ec;
  }

  // ---- the end --------------------------------------------------------------

  net::awaitable<void> shut_down() {
    ending_ = true;
    try {
      std::lock_guard lock(app_->state_lock);
      lobby::connection_ended(relay(), handle_);
    } catch (const std::exception&) {
    }
    seat_.reset();
    if (ws_.is_open()) {
      guard_begin(limits::kCloseLimit);
      co_await ws_.async_close(websocket::close_reason{}, kAwait);
      guard_end();
    }
    close_socket();
    while (!reader_done_) {
      signal_.expires_at(Instant::max());
      co_await signal_.async_wait(kAwait);
    }
    ++watchdog_generation_;
    watchdog_.cancel();
    handle_->close();
    permit_.reset();
  }

  void close_socket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // ---- write deadline -------------------------------------------------------
  // One timer guards every write: a peer that stops reading must not hold the
  // task (and its permit) forever. The timer is re-armed only when it fires, so
  // messages written back to back cost no timer operation each.

  void guard_begin(Duration limit) {
    guard_active_ = true;
    guard_deadline_ = std::chrono::steady_clock::now() + limit;
    if (!watchdog_armed_ || guard_deadline_ < watchdog_expiry_) arm_watchdog(guard_deadline_);
  }

  void guard_end() { guard_active_ = false; }

  void arm_watchdog(Instant at) {
    watchdog_armed_ = true;
    watchdog_expiry_ = at;
    auto generation = ++watchdog_generation_;
    watchdog_.expires_at(at);
    watchdog_.async_wait(net::bind_executor(
        strand_, [weak = this->weak_from_this(), generation](beast::error_code) {
          if (auto self = weak.lock()) self->on_watchdog(generation);
        }));
  }

  void on_watchdog(std::uint64_t generation) {
    if (generation != watchdog_generation_) return;
    watchdog_armed_ = false;
    if (!guard_active_) return;
    if (std::chrono::steady_clock::now() >= guard_deadline_) {
      // The pending write fails at once and the task ends.
      close_socket();
      return;
    }
    arm_watchdog(guard_deadline_);
  }

  Strand strand_;
  websocket::stream<Stream> ws_;
  net::steady_timer signal_;    // wakes the writer: tick due, message queued, end
  net::steady_timer watchdog_;  // write deadline
  std::shared_ptr<app::AppState> app_;
  app::Permit permit_;
  ConnHandle handle_;
  limits::LoopState loop_;
  lobby::Seat seat_;
  bool ending_ = false;
  bool reader_done_ = true;
  bool guard_active_ = false;
  bool watchdog_armed_ = false;
  Instant guard_deadline_{};
  Instant watchdog_expiry_{};
  std::uint64_t watchdog_generation_ = 0;
};

}  // namespace

template <class Stream>
net::awaitable<void> run_connection(Stream stream, UpgradeRequest request, beast::flat_buffer leftover,
                                    std::shared_ptr<app::AppState> app, app::Permit permit) {
  // Anything the HTTP layer armed for reading the request must not cut a quiet
  // WebSocket short: the connection's own limits take over.
  beast::get_lowest_layer(stream).expires_never();
  Strand strand = net::make_strand(stream.get_executor());
  auto connection =
      std::make_shared<Connection<Stream>>(std::move(stream), strand, std::move(app), std::move(permit));
  co_await net::co_spawn(strand, connection->run(std::move(request), std::move(leftover)),
                         net::use_awaitable);
}

template net::awaitable<void> run_connection<beast::tcp_stream>(beast::tcp_stream, UpgradeRequest,
                                                                beast::flat_buffer,
                                                                std::shared_ptr<app::AppState>,
                                                                app::Permit);
template net::awaitable<void> run_connection<TlsStream>(TlsStream, UpgradeRequest, beast::flat_buffer,
                                                        std::shared_ptr<app::AppState>, app::Permit);

}  // namespace qv::transport
