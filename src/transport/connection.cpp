// The task of one WebSocket connection. The library completes the handshake;
// from then on the connection reads and writes frames itself, because that is
// what lets it handle every frame already read before asking the socket again
// and write everything queued for a browser in one system call. All of it runs
// on the relay's event-loop thread, so nothing here needs a lock of its own; the
// decisions come from limits/ and lobby/, and this file only acts on them.
#include "transport/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/outbound.hpp"
#include "base/relay_counters.hpp"
#include "limits/connection_limits.hpp"
#include "lobby/connection_lifecycle.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/packet_relay.hpp"
#include "lobby/seat_lookup.hpp"
#include "lobby/sweep.hpp"
#include "transport/flush_service.hpp"
#include "transport/message_frames.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/frame_writer.hpp"
#include "websocket/permessage_deflate.hpp"
#include "wire/command.hpp"
#include "wire/events.hpp"

namespace qv::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ws = qv::websocket;
using namespace qv::limits;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// A plain connection's socket, bound straight to the event loop: its operations
// need neither a strand nor a type-erased executor.
using LoopSocket = net::basic_stream_socket<net::ip::tcp, net::io_context::executor_type>;

// The read buffer starts small (most messages are a hundred bytes) and grows only
// while a frame larger than it is arriving; the largest is a full message and its header.
constexpr std::size_t kReadStart = 2048;
constexpr std::size_t kReadMax = kMaxMessageBytes + ws::kMaxClientHeader;
// What a connection's own write buffer may keep allocated once it is written, and
// what the loop's shared scratch may keep.
constexpr std::size_t kWriteKeep = 16384;
constexpr std::size_t kScratchKeep = 256 * 1024;

net::io_context& event_loop(const net::any_io_executor& executor) {
  return static_cast<net::io_context&>(net::query(executor, net::execution::context));
}

enum class Ending {
  lost,          // the socket failed or the browser went away: nothing more to send
  peer_closed,   // the browser sent Close: answer it, then close
  broken,        // the browser broke the framing: Close with the code, then close
  relay_closed,  // the relay ends the connection: what was queued, then Close
};

template <class Socket>
class Connection : public Flushable, public std::enable_shared_from_this<Connection<Socket>> {
 public:
  Connection(Socket socket, std::shared_ptr<app::AppState> app, app::Permit permit, ClientAddress client,
             std::optional<ws::DeflateAgreement> deflate)
      : socket_(std::move(socket)),
        flushes_(net::use_service<FlushService>(event_loop(socket_.get_executor()))),
        handle_(make_connection(std::move(client))),
        deflate_(deflate),
        tick_timer_(socket_.get_executor()),
        watchdog_(socket_.get_executor()),
        app_(std::move(app)),
        permit_(std::move(permit)),
        loop_(app_->clock.now()),
        ticks_(app_->clock.now()),
        reader_(kMaxMessageBytes),
        buffer_(new std::uint8_t[kReadStart]),
        capacity_(kReadStart) {
    if (deflate_) reader_.accept_compressed(deflate_->client_window_bits);
  }

  // Whatever way the task ended, later queue_message calls for it must fail.
  ~Connection() { handle_->close(); }

  // Starts serving the connection. `leftover` holds bytes the browser sent right
  // behind its upgrade request: they are its first frames. From here on the
  // connection lives as long as one of its socket operations is pending: the read
  // that is always outstanding until it has finished.
  void start(std::span<const std::uint8_t> leftover) {
    handle_->set_consumer(this->weak_from_this());
    if (!leftover.empty()) {
      ensure_capacity(leftover.size());
      std::memcpy(buffer_.get(), leftover.data(), leftover.size());
      filled_ = leftover.size();
    }
    // The first keep-alive tick comes at once, then every 15 s.
    on_tick({});
    if (ending_) return;
    if (filled_ > 0) consume_frames();
    if (!ending_) read_more();
  }

 private:
  lobby::RelayState& relay() { return app_->relay; }
  Instant now() const { return app_->clock.now(); }

  // ---- reading --------------------------------------------------------------

  void ensure_capacity(std::size_t needed) {
    if (needed <= capacity_) return;
    std::size_t grown = std::min(std::max(capacity_ * 2, needed), std::max(kReadMax, needed));
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
    std::memcpy(bigger.get(), buffer_.get(), filled_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }

  void read_more() {
    if (reading_ || finished_) return;
    reading_ = true;
    if (filled_ == capacity_) ensure_capacity(capacity_ + 1);
    socket_.async_read_some(net::buffer(buffer_.get() + filled_, capacity_ - filled_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    reading_ = false;
    if (finished_) return;
    if (ec) {
      if (!ending_) return end(Ending::lost);
      // The browser is gone while we close: once our last write is done, so are we.
      peer_gone_ = true;
      if (!writing_ && final_written_) finish();
      return;
    }
    filled_ += n;
    base::relay_counters().websocket_bytes_received.add(n);
    consume_frames();
    read_more();
  }

  // Every complete frame in the buffer is handled before the socket is asked again.
  void consume_frames() {
    std::size_t pos = 0;
    while (!finished_) {
      std::size_t used = 0;
      const auto event = reader_.next({buffer_.get() + pos, filled_ - pos}, used);
      if (event == ws::ReadEvent::need_more) break;
      if (ending_) {
        // Closing: only the browser's answering Close matters now; after broken
        // framing nothing it sends can be read at all.
        if (event == ws::ReadEvent::fail) {
          pos = filled_;
          break;
        }
        if (event == ws::ReadEvent::close) {
          peer_gone_ = true;
          if (!writing_ && final_written_) return finish();
        }
        pos += used;
        continue;
      }
      on_frame(event);
      pos += used;
      if (event == ws::ReadEvent::fail) break;
    }
    if (finished_) return;
    if (pos > 0) {
      std::memmove(buffer_.get(), buffer_.get() + pos, filled_ - pos);
      filled_ -= pos;
    }
    // A large frame left the buffer large; give the memory back once it is read.
    if (filled_ == 0 && capacity_ > kReadStart) {
      buffer_.reset(new std::uint8_t[kReadStart]);
      capacity_ = kReadStart;
    }
  }

  void on_frame(ws::ReadEvent event) {
    const Instant t = now();
    if (event != ws::ReadEvent::fail && event != ws::ReadEvent::close &&
        !admit_frame(loop_, t, reader_.fragments())) {
      end(Ending::relay_closed);
      return;
    }
    const auto payload = reader_.payload();
    switch (event) {
      case ws::ReadEvent::need_more:
      case ws::ReadEvent::fragment:
        return;
      case ws::ReadEvent::text:
        if (!still_owner()) return end(Ending::relay_closed);
        note_received(loop_, t);
        if (!on_text({reinterpret_cast<const char*>(payload.data()), payload.size()}, t))
          end(Ending::relay_closed);
        return;
      case ws::ReadEvent::binary:
        if (!on_binary(payload, t)) end(Ending::relay_closed);
        return;
      case ws::ReadEvent::ping:
        if (!still_owner()) return end(Ending::relay_closed);
        note_received(loop_, t);
        // The answer goes through the queue like every other message, so it
        // leaves in order and a browser that stopped reading cannot pile them up.
        if (!queue_message(handle_, Message{MessageKind::pong,
                                            make_payload(std::string(reinterpret_cast<const char*>(payload.data()),
                                                                     payload.size()))}))
          end(Ending::relay_closed);
        return;
      case ws::ReadEvent::pong:
        if (!still_owner()) return end(Ending::relay_closed);
        note_received(loop_, t);
        return;
      case ws::ReadEvent::close:
        return end(Ending::peer_closed, reader_.close_code());
      case ws::ReadEvent::fail:
        return end(Ending::broken, reader_.close_code());
    }
  }

  // False when the connection must end.
  bool on_text(std::string_view text, Instant t) {
    if (control_text_too_large(text.size())) return report("Control message too large");
    auto command = wire::read_command(text);
    if (!command) {
      base::relay_counters().command(base::kInvalidCommandSlot, true);
      return report("Invalid command");
    }
    switch (admit_control(loop_, classify(*command), t)) {
      case ControlVerdict::drop: return true;
      case ControlVerdict::close: return false;
      case ControlVerdict::dispatch: break;
    }
    bool registers = registers_connection(*command);
    lobby::Result result;
    {
      std::lock_guard lock(app_->state_lock);
      result = lobby::dispatch_command(relay(), seat_, handle_, std::move(*command));
    }
    if (!result && registers) loop_.registered = true;
    return result ? report(*result) : true;
  }

  // Packets are the hot path: one hold of the lock, and one look-up of the seat,
  // which also proves the connection still owns it.
  bool on_binary(std::span<const std::uint8_t> bytes, Instant t) {
    lobby::Result result;
    {
      std::lock_guard lock(app_->state_lock);
      note_received(loop_, t);
      if (!admit_binary(loop_)) return false;
      result = lobby::handle_binary(relay(), seat_, handle_, bytes);
    }
    // A browser whose seat went to another connection, or was lost, is done.
    if (seat_ && result == lobby::kNotOwner) return false;
    return result ? report(*result) : true;
  }

  // An error text becomes an `error` event, queued like every other message.
  bool report(std::string_view text) {
    if (count_error(loop_) == ErrorVerdict::close) return false;
    return queue_message(handle_, Message::text(make_payload(wire::event_error(text))));
  }

  // A browser whose seat went to another connection, or was lost, is done.
  bool still_owner() {
    if (!seat_) return true;
    std::lock_guard lock(app_->state_lock);
    return lobby::seat_still_owned(relay(), *seat_, handle_, false);
  }

  // ---- keep-alive -----------------------------------------------------------

  void on_tick(beast::error_code ec) {
    if (ec || ending_) return;
    // Ticks missed while the loop was busy come due one after another.
    while (ticks_.due(now())) {
      ticks_.advance();
      if (!keep_alive_tick()) return end(Ending::relay_closed);
    }
    tick_timer_.expires_at(ticks_.next());
    tick_timer_.async_wait([weak = this->weak_from_this()](beast::error_code e) {
      if (auto self = weak.lock()) self->on_tick(e);
    });
  }

  // False when the connection must end.
  bool keep_alive_tick() {
    bool owned = true;
    {
      std::lock_guard lock(app_->state_lock);
      lobby::run_sweep(relay());
      seat_ = lobby::find_seat(relay(), handle_);
      if (seat_) owned = lobby::seat_still_owned(relay(), *seat_, handle_, true);
    }
    if (tick_verdict(loop_, now(), seat_.has_value(), owned) != TickVerdict::keep) return false;
    // The ping goes straight to the socket, ahead of the queue.
    ws::append_frame(control_out_, ws::Opcode::ping, {});
    flush();
    return !ending_;
  }

  // ---- writing --------------------------------------------------------------

  // The queue wakes the connection when a message lands in it with nothing
  // waiting, often under the state lock. This only notes the connection as due;
  // all due connections are flushed together once the loop's current work is
  // done, so a packet for five receivers costs one post and each receiver one write.
  void wake(std::shared_ptr<QueueConsumer> self) override {
    flushes_.add(std::static_pointer_cast<Connection>(std::move(self)));
  }

  // Writes everything waiting (control frames first, then the queue in order) in
  // one gathered buffer. Only one write is in flight at a time; whatever arrives
  // meanwhile goes out with the next. Once the connection is ending, `end` writes
  // its last bytes itself and nothing may follow its Close.
  void flush() override {
    if (writing_ || ending_ || finished_) return;
    if constexpr (std::is_same_v<Socket, LoopSocket>) {
      std::string& bytes = flushes_.scratch();
      if (gather(bytes)) write_now(bytes);
      if (bytes.capacity() > kScratchKeep) std::string().swap(bytes);
    } else {
      if (gather(out_)) start_write();
    }
  }

  // Lays out the next write in `into`. Taking the queue arms its waker in the same
  // hold of its lock, so whatever is queued after this wakes the connection again.
  // False when there is nothing to write or the connection has begun to end.
  bool gather(std::string& into) {
    into.clear();
    if (!control_out_.empty()) {
      into.append(control_out_);
      control_out_.clear();
    }
    auto& batch = flushes_.batch();
    const auto drained = handle_->drain(batch);
    for (auto& message : batch) append_message(into, message, deflate_.has_value());
    batch.clear();
    if (drained.close_requested) {
      // The relay asked this browser to go: what was queued before leaves first.
      pending_out_.assign(into);
      into.clear();
      end(Ending::relay_closed);
      return false;
    }
    return !into.empty();
  }

  // A plain socket is offered the bytes at once: it nearly always takes them all,
  // and then the write costs one system call and no completion. Whatever it does
  // not take is copied to the connection's own buffer and goes out as an ordinary
  // write under the deadline.
  void write_now(const std::string& bytes) {
    beast::error_code ec;
    const std::size_t n = socket_.write_some(net::buffer(bytes), ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return end(Ending::lost);
    base::relay_counters().websocket_bytes_sent.add(n);
    if (!ec && n == bytes.size()) return;
    out_.assign(bytes, n);
    start_write();
  }

  void start_write() {
    writing_ = true;
    guard(ending_ ? kCloseLimit : kWriteLimit);
    net::async_write(socket_, net::buffer(out_),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                       base::relay_counters().websocket_bytes_sent.add(n);
                       self->on_written(ec);
                     });
  }

  void on_written(beast::error_code ec) {
    writing_ = false;
    guard_active_ = false;
    if (out_.capacity() > kWriteKeep) std::string().swap(out_);
    if (finished_) return;
    if (ec) {
      if (ending_) {
        finish();
      } else {
        end(Ending::lost);
      }
      return;
    }
    if (ending_) return after_final_write();
    flush();
  }

  // ---- the end --------------------------------------------------------------

  void end(Ending how, std::uint16_t code = 0) {
    if (ending_) return;
    ending_ = true;
    tick_timer_.cancel();
    if (how != Ending::lost && how != Ending::peer_closed && how != Ending::broken) {
      // What the relay had queued for this browser before deciding to end it is
      // still sent, ahead of the Close.
      auto& batch = flushes_.batch();
      handle_->take_all(batch);
      for (auto& message : batch) append_message(pending_out_, message, deflate_.has_value());
      batch.clear();
    }
    // The departure is known to the relay at once, and in the same hold of the
    // lock the queue stops taking messages.
    try {
      std::lock_guard lock(app_->state_lock);
      lobby::connection_ended(relay(), handle_);
    } catch (const std::exception&) {
    }
    seat_.reset();
    if (how == Ending::lost) return finish();
    if (how == Ending::relay_closed) {
      final_out_ = std::move(pending_out_);
      ws::append_close(final_out_, 0);
    } else {
      // The browser's Close is answered with its own code; broken framing with the
      // code that says what was wrong. Nothing queued is sent after its Close.
      ws::append_close(final_out_, code);
    }
    if (!writing_) write_final();
  }

  void write_final() {
    out_ = std::move(final_out_);
    final_written_ = true;
    start_write();
  }

  void after_final_write() {
    if (!final_written_) return write_final();
    if (peer_gone_) return finish();
    // Our Close is out: no more data from us, and the browser's answer is awaited
    // for at most a second.
    beast::error_code ignored;
    lowest_socket().shutdown(net::socket_base::shutdown_send, ignored);
    guard(kCloseLimit);
    read_more();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    ending_ = true;
    beast::error_code ignored;
    lowest_socket().close(ignored);
    tick_timer_.cancel();
    ++watchdog_generation_;
    watchdog_.cancel();
    handle_->close();
    permit_.reset();
  }

  auto& lowest_socket() {
    if constexpr (std::is_same_v<Socket, LoopSocket>) {
      return socket_;
    } else {
      return beast::get_lowest_layer(socket_).socket();
    }
  }

  // ---- write deadline -------------------------------------------------------
  // One timer guards every write: a peer that stops reading must not hold the
  // connection (and its permit) forever. The timer is re-armed only when it
  // fires, so writes that follow each other cost no timer operation each.

  void guard(Duration limit) {
    guard_active_ = true;
    guard_deadline_ = std::chrono::steady_clock::now() + limit;
    if (!watchdog_armed_ || guard_deadline_ < watchdog_expiry_) arm_watchdog(guard_deadline_);
  }

  void arm_watchdog(Instant at) {
    watchdog_armed_ = true;
    watchdog_expiry_ = at;
    const auto generation = ++watchdog_generation_;
    watchdog_.expires_at(at);
    watchdog_.async_wait([weak = this->weak_from_this(), generation](beast::error_code) {
      if (auto self = weak.lock()) self->on_watchdog(generation);
    });
  }

  void on_watchdog(std::uint64_t generation) {
    if (generation != watchdog_generation_) return;  // re-armed for an earlier deadline
    watchdog_armed_ = false;
    if (finished_ || !guard_active_) return;
    if (std::chrono::steady_clock::now() >= guard_deadline_) {
      // The pending write or the wait for the browser's Close gives up.
      if (ending_) return finish();
      beast::error_code ignored;
      lowest_socket().close(ignored);
      return;
    }
    arm_watchdog(guard_deadline_);
  }

  // What a flush reads sits at the front, next to the socket: a flush is often the
  // first touch of a connection in a while, and every cache line it misses costs
  // about as much as the rest of its work.
  Socket socket_;
  FlushService& flushes_;
  ConnHandle handle_;
  bool writing_ = false;
  bool ending_ = false;
  bool finished_ = false;
  bool final_written_ = false;
  bool reading_ = false;
  bool peer_gone_ = false;
  bool guard_active_ = false;
  bool watchdog_armed_ = false;
  const std::optional<ws::DeflateAgreement> deflate_;  // permessage-deflate, when agreed
  std::string control_out_;  // keep-alive pings waiting for the next write

  net::steady_timer tick_timer_;
  net::steady_timer watchdog_;
  std::shared_ptr<app::AppState> app_;
  app::Permit permit_;
  LoopState loop_;
  TickSchedule ticks_;
  lobby::Seat seat_;
  ws::FrameReader reader_;

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t filled_ = 0;

  std::string out_;          // the write in flight (TLS: also while it is built)
  std::string pending_out_;  // what was queued before the relay decided to end
  std::string final_out_;    // the last write: pending messages and the Close

  Instant guard_deadline_{};
  Instant watchdog_expiry_{};
  std::uint64_t watchdog_generation_ = 0;
};

// The handshake is the library's: its answers to malformed upgrades and its 101
// response stay exactly as browsers know them. The stream is borrowed for it only.
// permessage-deflate is answered here, not by the library, because the relay frames
// and compresses messages itself.
template <class Stream>
net::awaitable<bool> accept_upgrade(Stream& stream, const UpgradeRequest& request,
                                    std::optional<ws::DeflateAgreement>& deflate) {
  beast::get_lowest_layer(stream).expires_after(kWriteLimit);
  websocket::stream<Stream&> upgrade(stream);
  upgrade.read_message_max(kMaxMessageBytes);
  if (const auto offer = request.find(beast::http::field::sec_websocket_extensions); offer != request.end())
    deflate = ws::negotiate_deflate(offer->value());
  if (deflate) {
    upgrade.set_option(websocket::stream_base::decorator(
        [answer = ws::deflate_response(*deflate)](websocket::response_type& response) {
          // Only the 101 carries it; the library's refusals stay as they are.
          if (response.result() == beast::http::status::switching_protocols)
            response.set(beast::http::field::sec_websocket_extensions, answer);
        }));
  }
  auto [ec] = co_await upgrade.async_accept(request, kAwait);
  beast::get_lowest_layer(stream).expires_never();
  co_return !ec;
}

LoopSocket to_loop_socket(beast::tcp_stream& stream) {
  auto& socket = stream.socket();
  auto& loop = event_loop(socket.get_executor());
  const auto protocol = socket.local_endpoint().protocol();
  LoopSocket own(loop.get_executor());
  own.assign(protocol, socket.release());
  own.set_option(net::ip::tcp::no_delay(true));
  // Writes are tried at once and left to the loop only when the socket is full.
  own.non_blocking(true);
  return own;
}

// The connection owns itself from here on, so the HTTP exchange that carried the
// upgrade, with its request and buffers, is freed at once.
template <class Socket>
void serve(Socket socket, const beast::flat_buffer& leftover, std::shared_ptr<app::AppState> app,
           app::Permit permit, ClientAddress client, std::optional<ws::DeflateAgreement> deflate) {
  auto connection = std::make_shared<Connection<Socket>>(std::move(socket), std::move(app), std::move(permit),
                                                         std::move(client), deflate);
  const auto data = leftover.data();
  connection->start({static_cast<const std::uint8_t*>(data.data()), data.size()});
}

}  // namespace

template <class Stream>
net::awaitable<void> run_connection(Stream stream, UpgradeRequest request, beast::flat_buffer leftover,
                                    std::shared_ptr<app::AppState> app, app::Permit permit,
                                    ClientAddress client) {
  bool accepted = false;
  std::optional<ws::DeflateAgreement> deflate;
  try {
    accepted = co_await accept_upgrade(stream, request, deflate);
  } catch (const std::exception&) {
  }
  if (!accepted) co_return;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    std::optional<LoopSocket> socket;
    try {
      socket.emplace(to_loop_socket(stream));
    } catch (const std::exception&) {
      co_return;
    }
    serve(std::move(*socket), leftover, std::move(app), std::move(permit), std::move(client), deflate);
  } else {
    serve(std::move(stream), leftover, std::move(app), std::move(permit), std::move(client), deflate);
  }
}

template net::awaitable<void> run_connection<beast::tcp_stream>(beast::tcp_stream, UpgradeRequest,
                                                                beast::flat_buffer,
                                                                std::shared_ptr<app::AppState>,
                                                                app::Permit, ClientAddress);
template net::awaitable<void> run_connection<TlsStream>(TlsStream, UpgradeRequest, beast::flat_buffer,
                                                        std::shared_ptr<app::AppState>, app::Permit,
                                                        ClientAddress);

}  // namespace qv::transport
