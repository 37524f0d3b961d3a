// The task of one WebSocket connection. The library completes the handshake;
// from then on the connection reads and writes frames itself, because that is
// what lets it handle every frame already read before asking the socket again
// and write everything queued for a browser in one system call. All of it runs
// on the relay's event-loop thread, so nothing here needs a lock of its own; the
// decisions come from limits/ and lobby/, and this file only acts on them.
#include "transport/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <unistd.h>

#include "base/outbound.hpp"
#include "base/relay_counters.hpp"
#include "base/relay_events.hpp"
#include "limits/connection_limits.hpp"
#include "lobby/connection_lifecycle.hpp"
#include "lobby/dispatch.hpp"
#include "lobby/packet_relay.hpp"
#include "lobby/seat_lookup.hpp"
#include "lobby/sweep.hpp"
#include "transport/connection_image.hpp"
#include "transport/flush_service.hpp"
#include "transport/handed_connection.hpp"
#include "transport/message_frames.hpp"
#include "transport/read_buffer.hpp"
#include "transport/websocket_handshake.hpp"
#include "transport/write_deadline.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/frame_writer.hpp"
#include "wire/command.hpp"
#include "wire/events.hpp"

namespace qv::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = qv::websocket;
using namespace qv::limits;

namespace {

// The read buffer starts small and grows only while a larger frame arrives; the
// largest is a full message and its header.
constexpr std::size_t kReadStart = 2048;
constexpr std::size_t kReadMax = kMaxMessageBytes + ws::kMaxClientHeader;
// What a connection's own write buffer may keep allocated once it is written, and
// what the loop's shared scratch may keep.
constexpr std::size_t kWriteKeep = 16384;
constexpr std::size_t kScratchKeep = 256 * 1024;

// Close codes the relay chooses itself (RFC 6455, 7.4.1).
constexpr std::uint16_t kClosePolicyViolation = 1008;
constexpr std::uint16_t kCloseInternalError = 1011;

// How a connection comes to end, which decides its last bytes.
enum class Ending {
  lost,          // the socket failed or the browser went away: nothing more to send
  peer_closed,   // the browser sent Close: answered with its code, nothing queued after it
  relay_closed,  // the relay ends it, or the browser broke the framing: what was
                 // queued, then Close
};

// A connection's life. It only moves forward, and only in `advance`:
//   open        serving the browser;
//   draining    the disconnect steps have run and the queue is sealed; the write in
//               flight completes, then the last bytes go out (for the relay's end,
//               what was queued, then the Close);
//   close_sent  our Close is written and our sending side shut; the browser's
//               answer (its Close or the end of its stream) is awaited for 1 s;
//   finished    socket, timers and queue closed, the permit returned.
// A socket that fails moves it to finished from wherever it is.
enum class Life : std::uint8_t { open, draining, close_sent, finished };

// One line on standard error when a fault inside the relay ends a connection (the
// browser's messages are never written out). Called from a catch block.
void report_fault() noexcept {
  char what[160] = "an unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    std::snprintf(what, sizeof what, "%s", e.what());
  } catch (...) {
  }
  for (char& c : what)
    if (c != 0 && static_cast<unsigned char>(c) < 0x20) c = ' ';
  std::fprintf(stderr, "WebSocket connection ended by a fault in the relay: %s\n", what);
}

// The plain connections an upgrade may take along, and what a newcomer does while
// one runs; touched only on the loop's thread.
using Registry = std::list<std::weak_ptr<HandedConnection>>;
Registry& registry() {
  static Registry connections;
  return connections;
}
UpgradeStage g_upgrade_stage = UpgradeStage::none;

// Close code of a connection that opened in a process that has just handed the
// relay over (RFC 6455, 7.4.1: the service is restarting).
constexpr std::uint16_t kCloseServiceRestart = 1012;

template <class Socket>
class Connection : public Flushable,
                   public HandedConnection,
                   public std::enable_shared_from_this<Connection<Socket>> {
 public:
  Connection(Socket socket, std::shared_ptr<app::AppState> app, app::Permit permit, ClientAddress client,
             std::optional<ws::DeflateAgreement> deflate)
      : Connection(std::move(socket), std::move(app), std::move(permit), make_connection(std::move(client)),
                   deflate) {}

  // A connection read back from an upgrade's image: `parts` say where
  // the old process left it, and its frame reader is read next from `in`.
  Connection(Socket socket, std::shared_ptr<app::AppState> app, app::Permit permit, ConnectionParts&& parts,
             base::ImageReader& in, std::uint32_t format)
      : Connection(std::move(socket), std::move(app), std::move(permit), parts.handle, parts.deflate) {
    reader_.restore(in, format);
    loop_ = parts.loop;
    ticks_ = parts.ticks;
    seat_ = std::move(parts.seat);
    buffer_.append({reinterpret_cast<const std::uint8_t*>(parts.unread.data()), parts.unread.size()});
    control_out_ = std::move(parts.control_out);
    out_ = std::move(parts.write_rest);
    for (auto& message : parts.waiting) handle_->push(std::move(message));
  }

  Connection(Socket socket, std::shared_ptr<app::AppState> app, app::Permit permit, ConnHandle handle,
             std::optional<ws::DeflateAgreement> deflate)
      : socket_(std::move(socket)),
        flushes_(net::use_service<FlushService>(event_loop(socket_.get_executor()))),
        handle_(std::move(handle)),
        deflate_(deflate),
        tick_timer_(socket_.get_executor()),
        app_(std::move(app)),
        permit_(std::move(permit)),
        deadline_(socket_.get_executor(), app_->clock),
        loop_(now()),
        ticks_(now()),
        reader_(kMaxMessageBytes),
        buffer_(kReadStart, kReadMax) {
    if (deflate_) reader_.accept_compressed(deflate_->client_window_bits);
  }

  // Whatever way the task ended, later queue_message calls for it must fail.
  ~Connection() {
    handle_->close();
    if (listed_) registry().erase(*listed_);
  }

  // Starts serving the connection. `leftover` holds bytes the browser sent right
  // behind its upgrade request: they are its first frames. From here on the
  // connection lives as long as one of its socket operations is pending: the read
  // that is always outstanding until it has finished.
  void start(std::span<const std::uint8_t> leftover) {
    handle_->set_consumer(this->weak_from_this());
    list();
    if constexpr (std::is_same_v<Socket, LoopSocket>) {
      if (g_upgrade_stage == UpgradeStage::parking) hold_parked();
    }
    guarded([&] {
      buffer_.append(leftover);
      if constexpr (std::is_same_v<Socket, LoopSocket>) {
        if (g_upgrade_stage == UpgradeStage::handed_over) return end(Ending::relay_closed, kCloseServiceRestart);
      }
      // The first keep-alive tick comes at once, then every 15 s.
      tick();
      if (life_ == Life::open && buffer_.size() > 0) consume_frames();
      read_more();
    });
  }

  // The write deadline's timer fired.
  void deadline_fired(std::uint64_t generation) {
    guarded([&] {
      if (!deadline_.passed(generation, this->weak_from_this()) || life_ == Life::finished) return;
      if (life_ != Life::open) return advance(Life::finished);
      base::connection_closed(base::ClosedBy::write_timeout, handle_->client().key);
      // Closing the socket fails the write the browser does not take, and the
      // connection ends as one whose browser went away.
      beast::error_code ignored;
      lowest_socket().close(ignored);
    });
  }

 private:
  lobby::RelayState& relay() { return app_->relay; }
  Instant now() const { return app_->clock.now(); }

  // Every entry from the event loop comes through here. A fault while serving one
  // browser (memory exhausted, a failing crypto library) ends that connection, with
  // its disconnect steps as for any end, never the loop and every match on it.
  template <class Step>
  void guarded(Step&& step) noexcept {
    try {
      step();
      return;
    } catch (...) {
      report_fault();
    }
    try {
      if (life_ == Life::open) return end(Ending::relay_closed, kCloseInternalError);
    } catch (...) {
      report_fault();
    }
    close_everything();
  }

  // ---- reading --------------------------------------------------------------

  void read_more() {
    if (reading_ || life_ == Life::finished || (parked_ && life_ == Life::open)) return;
    reading_ = true;
    const auto room = buffer_.room();
    socket_.async_read_some(net::buffer(room.data(), room.size()),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->guarded([&] { self->on_read(ec, n); });
                            });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    reading_ = false;
    if (life_ == Life::finished) return;
    // Parked for an upgrade: the cancelled read took nothing from the socket.
    if (ec == net::error::operation_aborted && parked_ && life_ == Life::open) return;
    if (ec) {
      // While draining, the write under way fails or completes, and the read after
      // it reports the same again.
      if (life_ == Life::open) return end(Ending::lost);
      if (life_ == Life::close_sent) advance(Life::finished);
      return;
    }
    buffer_.filled(n);
    base::relay_counters().websocket_bytes_received.add(n);
    consume_frames();
    read_more();
  }

  // Every complete frame in the buffer is handled before the socket is asked again.
  void consume_frames() {
    std::size_t pos = 0;
    while (life_ != Life::finished) {
      std::size_t used = 0;
      const std::size_t earlier_pieces = reader_.fragments();
      const auto event = reader_.next(buffer_.unread(pos), used);
      if (event == ws::ReadEvent::need_more) break;
      if (life_ != Life::open) {
        // Ending: only the browser's answering Close matters now; after broken
        // framing nothing it sends can be read at all.
        if (event == ws::ReadEvent::fail) {
          pos = buffer_.size();
          break;
        }
        pos += used;
        if (event == ws::ReadEvent::close && life_ == Life::close_sent) advance(Life::finished);
        continue;
      }
      on_frame(event, earlier_pieces);
      pos += used;
      if (event == ws::ReadEvent::fail) break;
    }
    if (life_ != Life::finished) buffer_.drop(pos);
  }

  // `earlier_pieces`: frames of a fragmented message that came before this one.
  void on_frame(ws::ReadEvent event, std::size_t earlier_pieces) {
    const Instant t = now();
    if (event != ws::ReadEvent::fail && event != ws::ReadEvent::close) {
      // The piece that completes a fragmented message counts as one of its pieces.
      const bool data = event == ws::ReadEvent::text || event == ws::ReadEvent::binary;
      const std::size_t pieces = event == ws::ReadEvent::fragment ? reader_.fragments()
                                 : data && earlier_pieces > 0   ? earlier_pieces + 1
                                                                : 0;
      switch (admit_frame(loop_, t, pieces)) {
        case FrameVerdict::keep: break;
        case FrameVerdict::too_many_pieces:
          return end(Ending::relay_closed, ws::kCloseTooBig, base::ClosedBy::frame_rate);
        case FrameVerdict::over_budget:
          return end(Ending::relay_closed, kClosePolicyViolation, base::ClosedBy::frame_rate);
      }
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
        return end(Ending::relay_closed, reader_.close_code());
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
      case ControlVerdict::close: over_limit_ = base::ClosedBy::message_rate; return false;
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
      if (!admit_binary(loop_)) {
        over_limit_ = base::ClosedBy::packet_rate;
        return false;
      }
      result = lobby::handle_binary(relay(), seat_, handle_, bytes);
    }
    // A browser whose seat went to another connection, or was lost, is done.
    if (seat_ && result == lobby::kNotOwner) return false;
    return result ? report(*result) : true;
  }

  // An error text becomes an `error` event, queued like every other message.
  bool report(std::string_view text) {
    if (count_error(loop_) == ErrorVerdict::close) {
      over_limit_ = base::ClosedBy::errors;
      return false;
    }
    return queue_message(handle_, Message::text(make_payload(wire::event_error(text))));
  }

  // A browser whose seat went to another connection, or was lost, is done.
  bool still_owner() {
    if (!seat_) return true;
    std::lock_guard lock(app_->state_lock);
    return lobby::seat_still_owned(relay(), *seat_, handle_, false);
  }

  // ---- keep-alive -----------------------------------------------------------

  void tick() {
    // Ticks missed while the loop was busy come due one after another.
    while (ticks_.due(now())) {
      ticks_.advance();
      if (!keep_alive_tick()) return end(Ending::relay_closed);
    }
    tick_timer_.expires_after(ticks_.next() - now());
    tick_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock()) self->guarded([&] {
          if (!ec && self->life_ == Life::open) self->tick();
        });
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
    switch (tick_verdict(loop_, now(), seat_.has_value(), owned)) {
      case TickVerdict::keep: break;
      case TickVerdict::idle: over_limit_ = base::ClosedBy::idle; return false;
      case TickVerdict::unregistered: over_limit_ = base::ClosedBy::unregistered; return false;
      case TickVerdict::seat_lost: return false;
    }
    // The ping goes straight to the socket, ahead of the queue.
    ws::append_frame(control_out_, ws::Opcode::ping, {});
    write_queued();
    return life_ == Life::open;
  }

  // ---- writing --------------------------------------------------------------

  // The queue wakes the connection when a message lands in it with nothing
  // waiting, often under the state lock. This only notes the connection as due;
  // all due connections are flushed together once the loop's current work is
  // done, so a packet for five receivers costs one post and each receiver one write.
  void wake(std::shared_ptr<QueueConsumer> self) override {
    flushes_.add(std::static_pointer_cast<Connection>(std::move(self)));
  }

  void flush() override {
    guarded([this] { write_queued(); });
  }

  // Writes everything waiting (control frames first, then the queue in order) in
  // one gathered buffer. Only one write is in flight at a time; whatever arrives
  // meanwhile goes out with the next. Once the connection is ending, its last
  // bytes are written by `advance` and nothing may follow its Close.
  void write_queued() {
    if (writing_ || life_ != Life::open || parked_) return;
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
    batch.clear();
    const auto drained = handle_->drain(batch);
    for (auto& message : batch) append_message(into, message, deflate_.has_value());
    batch.clear();
    if (drained.close_requested) {
      // The relay asked this browser to go: what was queued before leaves first.
      final_out_.assign(into);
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
    deadline_.guard(life_ == Life::open ? kWriteLimit : kCloseLimit, this->weak_from_this());
    net::async_write(socket_, net::buffer(out_),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                       base::relay_counters().websocket_bytes_sent.add(n);
                       self->guarded([&] { self->on_written(ec, n); });
                     });
  }

  void on_written(beast::error_code ec, std::size_t n) {
    writing_ = false;
    deadline_.release();
    if (ec == net::error::operation_aborted && parked_ && life_ != Life::finished) {
      // Parked for an upgrade: what the socket has not taken is still owed, first,
      // also when the connection began to end meanwhile.
      out_.erase(0, n);
      if (life_ == Life::draining) write_final();
      return;
    }
    // Written: nothing of it is owed any more, so an upgrade's image (and a last
    // write) never sends it again.
    out_.clear();
    if (out_.capacity() > kWriteKeep) std::string().swap(out_);
    if (life_ == Life::finished) return;
    if (ec) return life_ == Life::open ? end(Ending::lost) : advance(Life::finished);
    if (life_ == Life::open) return write_queued();
    // Draining: the write that was under way is done, then the last one.
    if (life_ == Life::draining) return final_out_.empty() ? advance(Life::close_sent) : write_final();
  }

  void write_final() {
    // What a write cancelled by an upgrade's park did not send goes first.
    out_.append(final_out_);
    final_out_.clear();
    start_write();
  }

  // ---- the end --------------------------------------------------------------

  // Every end of the connection comes here first; `code` is the Close's status
  // code (0: a Close without one); `limit`, the limit it went over, if any, which
  // the operator's log names.
  void end(Ending how, std::uint16_t code = 0, std::optional<base::ClosedBy> limit = std::nullopt) {
    if (life_ != Life::open) return;
    if (!limit) limit = std::exchange(over_limit_, std::nullopt);
    if (limit) base::connection_closed(*limit, handle_->client().key);
    if (how == Ending::relay_closed) {
      // What the relay had queued for this browser before deciding to end it is
      // still sent, ahead of the Close.
      auto& batch = flushes_.batch();
      batch.clear();
      handle_->take_all(batch);
      for (auto& message : batch) append_message(final_out_, message, deflate_.has_value());
      batch.clear();
    }
    if (how != Ending::lost) ws::append_close(final_out_, code);
    advance(how == Ending::lost ? Life::finished : Life::draining);
  }

  // The one place the connection's life moves on; it never moves back.
  void advance(Life next) {
    if (next <= life_) return;
    const Life was = std::exchange(life_, next);
    if (was == Life::open) {
      tick_timer_.cancel();
      seat_.reset();
      // The departure is known to the relay at once, and in the same hold of the
      // lock the queue stops taking messages.
      std::lock_guard lock(app_->state_lock);
      lobby::connection_ended(relay(), handle_);
    }
    switch (next) {
      case Life::open:
        return;
      case Life::draining:
        if (!writing_) write_final();
        return;
      case Life::close_sent: {
        // No more data from us; the browser's answer is awaited for at most a second.
        beast::error_code ignored;
        lowest_socket().shutdown(net::socket_base::shutdown_send, ignored);
        deadline_.guard(kCloseLimit, this->weak_from_this());
        read_more();
        return;
      }
      case Life::finished:
        return close_everything();
    }
  }

  // Safe to repeat, and the last resort after a fault.
  void close_everything() noexcept {
    life_ = Life::finished;
    auto self = std::move(kept_);
    beast::error_code ignored;
    lowest_socket().close(ignored);
    tick_timer_.cancel();
    deadline_.stop();
    handle_->close();
    permit_.reset();
  }

  // ---- an upgrade ------------------------------------------------------------

  void list() {
    if constexpr (std::is_same_v<Socket, LoopSocket>) {
      listed_ = registry().insert(registry().end(), this->weak_from_this());
    }
  }

  void park() override {
    if (life_ != Life::open) return;
    hold_parked();
    beast::error_code ignored;
    lowest_socket().cancel(ignored);
  }

  // A connection lives while one of its operations is pending, and a parked one
  // has none: it holds itself until it resumes, is let go or finishes.
  void hold_parked() {
    parked_ = true;
    if (!kept_) kept_ = this->shared_from_this();
  }

  bool quiet() const override { return !going() || (!reading_ && !writing_); }
  bool going() const override { return parked_ && life_ == Life::open; }
  int descriptor() override { return lowest_socket().native_handle(); }
  const ConnHandle& handle() const override { return handle_; }

  void write_image(base::ImageWriter& out) const override {
    ConnectionParts parts;
    parts.handle = handle_;
    parts.deflate = deflate_;
    parts.loop = loop_;
    parts.ticks = ticks_;
    parts.seat = seat_;
    const auto unread = buffer_.bytes();
    parts.unread.assign(reinterpret_cast<const char*>(unread.data()), unread.size());
    parts.control_out = control_out_;
    parts.write_rest = out_;
    handle_->copy_waiting(parts.waiting);
    if (handle_->close_requested()) parts.waiting.push_back(Message::close());
    write_connection(out, parts);
    reader_.save(out);
  }

  void resume() override {
    auto self = std::move(kept_);
    guarded([this] {
      if (!std::exchange(parked_, false) || life_ != Life::open) return;
      if (!out_.empty()) {
        start_write();
      } else {
        write_queued();
      }
      read_more();
    });
  }

  void let_go() override {
    auto self = std::move(kept_);
    if (!going()) return;
    // Not `advance`: the browser has not left, it is served by the new process.
    life_ = Life::finished;
    tick_timer_.cancel();
    deadline_.stop();
    beast::error_code ignored;
    // Released, not closed: the socket leaves this process's event loop, whose
    // registration would otherwise outlive the descriptor the new process shares.
    const int fd = lowest_socket().release(ignored);
    if (fd >= 0) ::close(fd);
    handle_->close();
    permit_.reset();
  }

  void start_restored() override {
    handle_->set_consumer(this->weak_from_this());
    list();
    guarded([&] {
      // The rest of the write the old process had under way goes before anything
      // else, a keep-alive Ping due now included.
      if (!out_.empty()) start_write();
      tick();
      if (life_ != Life::open) return;
      write_queued();
      if (life_ == Life::open && buffer_.size() > 0) consume_frames();
      read_more();
    });
  }

  auto& lowest_socket() {
    if constexpr (std::is_same_v<Socket, LoopSocket>) {
      return socket_;
    } else {
      return beast::get_lowest_layer(socket_).socket();
    }
  }

  Socket socket_;
  FlushService& flushes_;
  ConnHandle handle_;
  Life life_ = Life::open;
  bool parked_ = false;  // an upgrade is handing this connection over
  std::shared_ptr<Connection> kept_;  // itself, while parked
  std::optional<base::ClosedBy> over_limit_;  // the limit a handler just went over
  bool writing_ = false;
  bool reading_ = false;
  const std::optional<ws::DeflateAgreement> deflate_;  // permessage-deflate, when agreed
  std::string control_out_;  // keep-alive pings waiting for the next write

  net::steady_timer tick_timer_;
  std::shared_ptr<app::AppState> app_;
  app::Permit permit_;
  WriteDeadline<Connection> deadline_;
  LoopState loop_;
  TickSchedule ticks_;
  lobby::Seat seat_;
  ws::FrameReader reader_;
  ReadBuffer buffer_;

  std::string out_;        // the write in flight (TLS: also while it is built)
  std::string final_out_;  // the last write: what was queued, then the Close
  std::optional<Registry::iterator> listed_;
};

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

void set_upgrade_stage(UpgradeStage stage) { g_upgrade_stage = stage; }

std::vector<std::shared_ptr<HandedConnection>> live_connections() {
  std::vector<std::shared_ptr<HandedConnection>> out;
  for (auto& weak : registry())
    if (auto connection = weak.lock()) out.push_back(std::move(connection));
  return out;
}

std::shared_ptr<HandedConnection> restore_connection(LoopSocket socket, base::ImageReader& in, std::uint32_t format,
                                                     std::shared_ptr<app::AppState> app) {
  ConnectionParts parts;
  read_connection(in, format, parts);
  const ClientAddress client = parts.handle->client();
  // The old process counted this connection; the new one counts it again, even
  // past a limit, since refusing it now would drop a browser mid-match.
  app->connections.force_acquire();
  app->address_slots.take(client);
  app::Permit permit(&app->connections, limits::AddressSlot(&app->address_slots, client));
  return std::make_shared<Connection<LoopSocket>>(std::move(socket), std::move(app), std::move(permit),
                                                  std::move(parts), in, format);
}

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
