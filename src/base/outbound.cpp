#include "base/outbound.hpp"

namespace qv {

namespace {
std::atomic<std::uint64_t> queues_closed{0};
}  // namespace

std::uint64_t queues_closed_so_far() { return queues_closed.load(std::memory_order_acquire); }

// Under the queue's lock: the first of Close, seal and close counts the closure.
void OutboundQueue::mark_closed() {
  if (closed_) return;
  closed_ = true;
  queues_closed.fetch_add(1, std::memory_order_release);
}

bool OutboundQueue::push(Message m) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (m.kind == MessageKind::close) {
      close_requested_ = true;
      mark_closed();
    } else {
      if (count_ == kCapacity) return false;
      ring_[(head_ + count_) % kCapacity] = std::move(m);
      ++count_;
    }
    if (armed_) {
      armed_ = false;
      wake = true;
    }
  }
  if (wake) wake_consumer();
  return true;
}

// The consumer is set before the handle is shared and never changed afterwards, so
// it is read outside the lock; waking only schedules the consumer. A consumer that
// is already gone (or being destroyed) is not woken.
void OutboundQueue::wake_consumer() {
  if (auto consumer = consumer_.lock()) {
    QueueConsumer* target = consumer.get();
    target->wake(std::move(consumer));
  }
}

std::size_t OutboundQueue::move_out(std::vector<Message>& out) {
  const std::size_t n = count_;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(ring_[head_]));
    head_ = (head_ + 1) % kCapacity;
  }
  count_ = 0;
  // An empty queue starts again at its first place, so the next messages land in
  // memory the cache still holds instead of walking the whole ring.
  head_ = 0;
  return n;
}

std::size_t OutboundQueue::take_all(std::vector<Message>& out) {
  std::lock_guard lock(mutex_);
  return move_out(out);
}

std::size_t OutboundQueue::copy_waiting(std::vector<Message>& out) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % kCapacity]);
  return count_;
}

OutboundQueue::Drained OutboundQueue::drain(std::vector<Message>& out) {
  std::lock_guard lock(mutex_);
  const std::size_t n = move_out(out);
  armed_ = !close_requested_;
  return {n, close_requested_};
}

void OutboundQueue::set_consumer(std::weak_ptr<QueueConsumer> consumer) {
  std::lock_guard lock(mutex_);
  consumer_ = std::move(consumer);
}

void OutboundQueue::seal() {
  std::lock_guard lock(mutex_);
  mark_closed();
}

bool OutboundQueue::close_requested() const {
  std::lock_guard lock(mutex_);
  return close_requested_;
}

void OutboundQueue::close() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    mark_closed();
    for (std::size_t i = 0; i < count_; ++i) ring_[(head_ + i) % kCapacity] = Message{};
    count_ = 0;
    wake = armed_;
    armed_ = false;
  }
  if (wake) wake_consumer();
}

bool OutboundQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t OutboundQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace qv
