#pragma once
// The only way anything reaches a browser: a bounded queue of complete WebSocket
// messages per connection. The core sees a connection only as a handle to this
// queue; the connection task is its sole consumer and the sole writer of the socket.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qv {

enum class MessageKind : std::uint8_t { text, binary, ping, pong, close };

// Immutable bytes shared by every receiver of a broadcast or packet: built once,
// never copied per receiver. A text may carry one derived form, computed by the
// first writer that needs it and then shared by all (the compressed bytes written
// to every browser that negotiated compression); the text itself never changes.
class PayloadText : public std::string {
 public:
  explicit PayloadText(std::string bytes) : std::string(std::move(bytes)) {}
  PayloadText(const PayloadText&) = delete;
  PayloadText& operator=(const PayloadText&) = delete;
  ~PayloadText() { delete derived_.load(std::memory_order_acquire); }

  // The derived form, made with `make(text)` on first use. Writers on several
  // threads may race to make it; one result is kept and the others are dropped.
  template <class Make>
  const std::string& derived(Make&& make) const {
    if (const std::string* known = derived_.load(std::memory_order_acquire)) return *known;
    auto* made = new std::string(make(static_cast<const std::string&>(*this)));
    const std::string* expected = nullptr;
    if (derived_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *expected;
  }

 private:
  mutable std::atomic<const std::string*> derived_{nullptr};
};

using Payload = std::shared_ptr<const PayloadText>;

inline Payload make_payload(std::string bytes) {
  return std::make_shared<const PayloadText>(std::move(bytes));
}

struct Message {
  MessageKind kind = MessageKind::text;
  Payload data;  // may be null for an empty ping, pong or close

  static Message text(Payload p) { return {MessageKind::text, std::move(p)}; }
  static Message binary(Payload p) { return {MessageKind::binary, std::move(p)}; }
  static Message close() { return {MessageKind::close, nullptr}; }
};

// The client a connection comes from, as the per-address limits count it.
struct ClientAddress {
  std::string key;       // the client's address (an IPv6 client: its /64 network)
  bool counted = false;  // false: no per-address limit applies to this connection
  // An IPv6 client's /48, the most one site is usually given: a wider cap counts by
  // it, since the site can hand each connection another /64. Empty for IPv4.
  std::string network = {};
  bool operator==(const ClientAddress&) const = default;
};

// The task that writes a connection's socket, as its queue sees it: woken by the
// first message queued after a drain. A queue holds its consumer weakly, so it
// never keeps the task alive; for the call it takes a strong reference and hands
// it over, so the consumer can note itself for a write without touching the
// reference count again.
class QueueConsumer {
 public:
  virtual void wake(std::shared_ptr<QueueConsumer> self) = 0;

 protected:
  ~QueueConsumer() = default;
};

class OutboundQueue {
 public:
  static constexpr std::size_t kCapacity = 128;

  OutboundQueue() = default;
  explicit OutboundQueue(ClientAddress client) : client_(std::move(client)) {}

  // Fixed before the handle is shared: readable from any thread without a lock.
  const ClientAddress& client() const { return client_; }

  // Non-blocking append. False when 128 messages are already waiting or the
  // connection is ending; the message is then dropped. Never waits.
  // A Close needs no place: it seals the queue behind the messages already
  // waiting, so a full queue cannot keep a connection open that must go.
  bool push(Message m);

  // Moves every waiting message to the back of `out`, freeing their places at once
  // so producers may queue again. Returns how many were moved.
  std::size_t take_all(std::vector<Message>& out);

  // Copies every waiting message to the back of `out`, leaving the queue as it is:
  // what a connection handed to another process still owes its browser.
  std::size_t copy_waiting(std::vector<Message>& out) const;

  // Consumer side, one turn under one lock: moves every waiting message to the back
  // of `out` and arms the queue, so the first push after this wakes the consumer
  // once. When a Close was requested it stays unarmed: the consumer ends instead.
  struct Drained {
    std::size_t count = 0;
    bool close_requested = false;
  };
  Drained drain(std::vector<Message>& out);

  // Set once by the connection task before the handle is shared, never changed
  // afterwards.
  void set_consumer(std::weak_ptr<QueueConsumer> consumer);

  // The connection is ending: every later push fails, but the messages already
  // waiting stay for the consumer to write before its Close frame.
  void seal();
  // After close every push fails and waiting messages are dropped.
  void close();
  // True once sealed or closed: nothing more can be queued.
  bool closed() const;
  // True once a Close message was pushed.
  bool close_requested() const;
  std::size_t size() const;

 private:
  // Moves every waiting message to `out`; the lock is held.
  std::size_t move_out(std::vector<Message>& out);
  void mark_closed();
  void wake_consumer();

  // What a push and a drain touch comes first, next to the ring's first places.
  mutable std::mutex mutex_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool close_requested_ = false;
  bool armed_ = false;
  // Kept here, not behind a pointer: waking a consumer touches no memory that the
  // push did not, until the consumer's own.
  std::weak_ptr<QueueConsumer> consumer_;
  std::array<Message, kCapacity> ring_{};
  const ClientAddress client_;
};

// A connection handle. Two handles are the same connection when they point to the
// same queue; the queue outlives the connection task (then closed) as long as the
// relay state still names it.
using ConnHandle = std::shared_ptr<OutboundQueue>;

inline ConnHandle make_connection(ClientAddress client = {}) {
  return std::make_shared<OutboundQueue>(std::move(client));
}

inline bool queue_message(const ConnHandle& handle, Message m) {
  return handle && handle->push(std::move(m));
}

// True while the connection task that consumes this queue is alive.
inline bool connection_open(const ConnHandle& handle) { return handle && !handle->closed(); }

// How many queues of this process have stopped taking messages so far. A table
// that drops handles whose connection closed needs walking again only when this
// has moved since its last walk.
std::uint64_t queues_closed_so_far();

}  // namespace qv
