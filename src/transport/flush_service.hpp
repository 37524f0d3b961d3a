#pragma once
// When the event loop writes the connections whose queues gained messages: after
// the work already waiting, all of them together, so what reaches a browser
// within one batch of reads leaves in one write.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/outbound.hpp"

namespace qv::transport {

// What the loop's flush service needs of a connection, whatever its socket.
class Flushable : public QueueConsumer {
 public:
  virtual void flush() = 0;

 protected:
  ~Flushable() = default;
};

// Connections whose queues gained messages while the loop was busy. One post runs
// them all after the handlers already waiting (the rest of a batch of reads), so
// every message queued meanwhile joins the same write. It lives in the event loop
// and, like the connections, is touched only from the loop's one thread; a wake
// that comes from another thread (a test driving the state) posts for itself.
class FlushService : public boost::asio::execution_context::service {
 public:
  using key_type = FlushService;
  static inline boost::asio::execution_context::id id;

  explicit FlushService(boost::asio::execution_context& context)
      : service(context), loop_(static_cast<boost::asio::io_context&>(context)) {}

  // Scratch space shared by the loop's connections, used only on the loop's thread
  // and never across a wait: a write that the socket takes at once is built and
  // sent from the same memory every time, and a connection keeps a buffer of its
  // own only for what its socket did not take.
  std::string& scratch() { return scratch_; }
  std::vector<Message>& batch() { return batch_; }

  // A noted connection is held until its flush, which does nothing once it has
  // finished; so the queue's reference is kept, and noting costs no count.
  void add(std::shared_ptr<Flushable> connection) {
    if (!loop_.get_executor().running_in_this_thread()) {
      boost::asio::post(loop_, [connection = std::move(connection)] { connection->flush(); });
      return;
    }
    if (due_.empty()) boost::asio::post(loop_, [this] { run(); });
    due_.push_back(std::move(connection));
  }

 private:
  void run() {
    running_.swap(due_);
    for (auto& connection : running_) connection->flush();
    running_.clear();
  }

  void shutdown() override {
    due_.clear();
    running_.clear();
  }

  boost::asio::io_context& loop_;
  std::vector<std::shared_ptr<Flushable>> due_;
  std::vector<std::shared_ptr<Flushable>> running_;
  std::string scratch_;
  std::vector<Message> batch_;
};

}  // namespace qv::transport
