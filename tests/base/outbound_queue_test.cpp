// The outbound queue's consumer turn: a connection drains its queue and sleeps,
// and the first message queued after that must wake it exactly once. A lost wake-up
// leaves a browser's messages unsent; a wake-up per message costs a post each.
#include "base/outbound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

struct CountingConsumer final : QueueConsumer {
  int wakes = 0;
  void wake(std::shared_ptr<QueueConsumer> self) override {
    EXPECT_EQ(self.get(), this);  // the queue hands over its reference to the consumer woken
    ++wakes;
  }
};

struct QueueWithWaker {
  ConnHandle queue = make_connection();
  std::shared_ptr<CountingConsumer> consumer = std::make_shared<CountingConsumer>();
  int& wakes = consumer->wakes;
  QueueWithWaker() { queue->set_consumer(consumer); }
  bool push(const std::string& text) { return queue_message(queue, Message::text(make_payload(text))); }
};

std::vector<std::string> texts_of(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.data ? std::string(*m.data) : std::string());
  return texts;
}

TEST(OutboundQueueDrain, TakesEverythingInOrderAndWakesOnceForTheNextPush) {
  QueueWithWaker q;
  ASSERT_TRUE(q.push("a"));
  ASSERT_TRUE(q.push("b"));
  EXPECT_EQ(q.wakes, 0);  // nobody was asleep

  std::vector<Message> out;
  const auto drained = q.queue->drain(out);
  EXPECT_EQ(drained.count, 2u);
  EXPECT_FALSE(drained.close_requested);
  EXPECT_EQ(texts_of(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.queue->size(), 0u);

  ASSERT_TRUE(q.push("c"));
  ASSERT_TRUE(q.push("d"));
  EXPECT_EQ(q.wakes, 1);  // the first push after the drain, and only it

  out.clear();
  EXPECT_EQ(q.queue->drain(out).count, 2u);
  EXPECT_EQ(texts_of(out), (std::vector<std::string>{"c", "d"}));
}

TEST(OutboundQueueDrain, AnEmptyDrainStillArmsTheWaker) {
  QueueWithWaker q;
  std::vector<Message> out;
  EXPECT_EQ(q.queue->drain(out).count, 0u);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(q.push("a"));
  EXPECT_EQ(q.wakes, 1);
}

TEST(OutboundQueueDrain, FreesEveryPlaceOfAFullQueue) {
  QueueWithWaker q;
  for (std::size_t i = 0; i < OutboundQueue::kCapacity; ++i) ASSERT_TRUE(q.push(std::to_string(i)));
  EXPECT_FALSE(q.push("one too many"));
  std::vector<Message> out;
  EXPECT_EQ(q.queue->drain(out).count, OutboundQueue::kCapacity);
  EXPECT_EQ(*out.front().data, "0");
  EXPECT_EQ(*out.back().data, std::to_string(OutboundQueue::kCapacity - 1));
  EXPECT_TRUE(q.push("room again"));
}

TEST(OutboundQueueDrain, ARequestedCloseIsReportedAndLeavesTheWakerUnarmed) {
  QueueWithWaker q;
  ASSERT_TRUE(q.push("last words"));
  std::vector<Message> out;
  ASSERT_EQ(q.queue->drain(out).count, 1u);  // armed now
  ASSERT_TRUE(queue_message(q.queue, Message::close()));
  EXPECT_EQ(q.wakes, 1);  // the Close wakes the sleeping consumer

  out.clear();
  const auto drained = q.queue->drain(out);
  EXPECT_TRUE(drained.close_requested);
  EXPECT_EQ(drained.count, 0u);
  EXPECT_FALSE(q.push("after the close"));
  q.queue->close();
  EXPECT_EQ(q.wakes, 1);  // the consumer is ending: nothing wakes it again
}

TEST(OutboundQueueDrain, AConsumerThatIsGoneIsNeitherKeptAliveNorWoken) {
  ConnHandle queue = make_connection();
  std::weak_ptr<CountingConsumer> watch;
  {
    auto consumer = std::make_shared<CountingConsumer>();
    watch = consumer;
    queue->set_consumer(consumer);
    std::vector<Message> out;
    queue->drain(out);  // armed, then the task ends without closing its queue
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(queue_message(queue, Message::text(make_payload("for nobody"))));
  EXPECT_EQ(queue->size(), 1u);
}

TEST(OutboundQueueDrain, MessagesQueuedBeforeASealStayForTheConsumer) {
  QueueWithWaker q;
  ASSERT_TRUE(q.push("queued before the end"));
  q.queue->seal();
  EXPECT_FALSE(q.push("queued after"));
  std::vector<Message> out;
  EXPECT_EQ(q.queue->drain(out).count, 1u);
  EXPECT_EQ(texts_of(out), (std::vector<std::string>{"queued before the end"}));
}


// Tables of connections are walked again only when this count moved, so every way
// a queue stops taking messages must move it, once per queue.
TEST(QueuesClosedSoFar, EveryWayAQueueEndsCountsItOnce) {
  struct Case {
    const char* what;
    void (*end)(OutboundQueue&);
  };
  const Case cases[] = {
      {"a Close queued", [](OutboundQueue& q) { q.push(Message::close()); }},
      {"sealed", [](OutboundQueue& q) { q.seal(); }},
      {"closed", [](OutboundQueue& q) { q.close(); }},
  };
  for (const Case& c : cases) {
    const ConnHandle queue = make_connection();
    const std::uint64_t before = queues_closed_so_far();
    c.end(*queue);
    EXPECT_EQ(queues_closed_so_far(), before + 1) << c.what;
    // The connection's end then seals and closes it again: nothing more to count.
    queue->push(Message::close());
    queue->seal();
    queue->close();
    EXPECT_EQ(queues_closed_so_far(), before + 1) << c.what;
  }
}

}  // namespace
}  // namespace qv
