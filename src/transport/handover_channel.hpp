#pragma once
// The Unix socket between a relay and the process an upgrade starts: messages
// keep their boundaries (SOCK_SEQPACKET), carry descriptors (SCM_RIGHTS), and
// every wait has a deadline, so a new process that hangs cannot hold the old one.
#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::transport {

struct ChannelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using ChannelDeadline = std::chrono::steady_clock::time_point;

// The most descriptors one message carries (the kernel allows 253).
inline constexpr std::size_t kDescriptorsPerMessage = 200;
// The most bytes one message carries; a larger body goes in pieces.
inline constexpr std::size_t kMessageBytes = 60000;

// Both ends close-on-exec; [1] is the one for the new process.
std::array<int, 2> make_channel();

struct ChannelMessage {
  std::string bytes;
  std::vector<int> descriptors;  // received close-on-exec; the receiver owns them
  bool ended = false;            // the other side closed its end
};

// Throws ChannelError when the deadline passes or the socket fails.
void send_message(int channel, std::string_view bytes, std::span<const int> descriptors, ChannelDeadline deadline);
ChannelMessage receive_message(int channel, ChannelDeadline deadline);

// A body of any size, as consecutive messages.
void send_body(int channel, std::string_view body, ChannelDeadline deadline);
std::string receive_body(int channel, std::size_t size, ChannelDeadline deadline);

// Descriptors, kDescriptorsPerMessage to a message, each message saying how many.
void send_descriptors(int channel, std::span<const int> descriptors, ChannelDeadline deadline);
std::vector<int> receive_descriptors(int channel, std::size_t count, ChannelDeadline deadline);

}  // namespace qv::transport
