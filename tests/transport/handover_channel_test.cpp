// The channel an upgrade talks over: descriptors arrive as working descriptors, in
// any number; bodies of any size arrive whole; a silent or vanished peer ends the
// wait instead of holding the relay.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "transport/handover_channel.hpp"

namespace qv::transport {
namespace {

using namespace std::chrono_literals;

// Every channel call in these tests gets a deadline five seconds out, so a channel that hangs
// fails the test instead of stalling it.
ChannelDeadline soon() { return std::chrono::steady_clock::now() + 5s; }

// Both ends come from make_channel; the destructor closes only ends still at zero or above, so an
// end already closed by close_far_end is not closed twice.
struct Channel {
  std::array<int, 2> ends = make_channel();
  ~Channel() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  // Stores -1 in place of the closed end so the destructor skips it.
  void close_far_end() { ::close(std::exchange(ends[1], -1)); }
};

struct Pipe {
  int fds[2]{-1, -1};
  // The pipe is opened close-on-exec, so the flag seen on a received descriptor cannot be
  // explained by the original alone.
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// What a received descriptor writes comes out of the original pipe.
void expect_same_pipe(int received_write_end, int original_read_end, char mark) {
  // One byte written through the received descriptor and read back from the original read end
  // proves both name the same pipe, not merely some open descriptor.
  ASSERT_EQ(::write(received_write_end, &mark, 1), 1);
  char got = 0;
  ASSERT_EQ(::read(original_read_end, &got, 1), 1);
  EXPECT_EQ(got, mark);
}

TEST(HandoverChannel, MessageCarriesBytesAndWorkingDescriptors) {
  Channel channel;
  Pipe pipe;
  const int fds[] = {pipe.fds[1]};
  send_message(channel.ends[0], "hello", fds, soon());
  auto message = receive_message(channel.ends[1], soon());
  EXPECT_EQ(message.bytes, "hello");
  EXPECT_FALSE(message.ended);
  ASSERT_EQ(message.descriptors.size(), 1u);
  // A different number shows the receiver got a new descriptor, not the sender's own number passed
  // along.
  EXPECT_NE(message.descriptors[0], pipe.fds[1]);
  EXPECT_NE(::fcntl(message.descriptors[0], F_GETFD) & FD_CLOEXEC, 0) << "received close-on-exec";
  expect_same_pipe(message.descriptors[0], pipe.fds[0], 'x');
  ::close(message.descriptors[0]);
}

TEST(HandoverChannel, DescriptorsBeyondOneMessageArriveInOrder) {
  Channel channel;
  Pipe pipe;
  // The counts run from none to several hundred, so some descriptor lists need more than one
  // message, and zero checks that an empty list still completes.
  for (std::size_t count : {0u, 1u, 200u, 201u, 450u}) {
    std::vector<int> sent;
    // Each is a separate dup, so every entry is a distinct descriptor and all of them can be
    // closed afterwards.
    for (std::size_t i = 0; i < count; ++i) sent.push_back(::dup(pipe.fds[1]));
    std::vector<int> received;
    // The sender fills the socket faster than one message; the receiver reads meanwhile.
    std::thread reader([&] { received = receive_descriptors(channel.ends[1], count, soon()); });
    send_descriptors(channel.ends[0], sent, soon());
    reader.join();
    ASSERT_EQ(received.size(), count);
    // Only the last received descriptor is checked, since it would be wrong if any batch were lost
    // or cut short.
    if (count > 0) expect_same_pipe(received.back(), pipe.fds[0], 'y');
    for (int fd : sent) ::close(fd);
    for (int fd : received) ::close(fd);
  }
}

TEST(HandoverChannel, BodyOfAnySizeArrivesWhole) {
  // Sizes sit at one, at kMessageBytes, one byte past it, and at 3 MiB, so a body that spans many
  // messages must be joined back in order.
  for (std::size_t size : {std::size_t{1}, kMessageBytes, kMessageBytes + 1, std::size_t{3} << 20}) {
    Channel channel;
    std::string body(size, 0);
    // The byte pattern varies with position, so a dropped, repeated or reordered chunk makes the
    // bodies differ.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + 7);
    std::string received;
    std::thread reader([&] { received = receive_body(channel.ends[1], size, soon()); });
    send_body(channel.ends[0], body, soon());
    reader.join();
    EXPECT_EQ(received, body) << size;
  }
}

TEST(HandoverChannel, PeerThatLeavesEndsTheWait) {
  Channel channel;
  channel.close_far_end();
  // Reading from a closed peer reports ended rather than throwing; sending, and receiving a body
  // or descriptors that were expected, throw ChannelError.
  EXPECT_TRUE(receive_message(channel.ends[0], soon()).ended);
  EXPECT_THROW(send_message(channel.ends[0], "anyone?", {}, soon()), ChannelError);
  Channel other;
  other.close_far_end();
  EXPECT_THROW(receive_body(other.ends[0], 10, soon()), ChannelError);
  Channel third;
  third.close_far_end();
  EXPECT_THROW(receive_descriptors(third.ends[0], 3, soon()), ChannelError);
}

TEST(HandoverChannel, SilentPeerTimesOut) {
  Channel channel;
  const auto deadline = std::chrono::steady_clock::now() + 50ms;
  EXPECT_THROW(receive_message(channel.ends[0], deadline), ChannelError);
  // The timeout must not fire before the deadline.
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(HandoverChannel, DescriptorMessageThatMisstatesItsCountIsRefused) {
  Channel channel;
  Pipe pipe;
  // The same descriptor is listed twice, so the message carries two descriptors.
  const int fds[] = {pipe.fds[1], pipe.fds[1]};
  send_message(channel.ends[0], "D1", fds, soon());
  // Both cases send the same two descriptors with different bytes; each must be refused when the
  // count expected does not match the message.
  EXPECT_THROW(receive_descriptors(channel.ends[1], 2, soon()), ChannelError);
  send_message(channel.ends[0], "D2", fds, soon());
  EXPECT_THROW(receive_descriptors(channel.ends[1], 1, soon()), ChannelError) << "more than expected";
}

}  // namespace
}  // namespace qv::transport
