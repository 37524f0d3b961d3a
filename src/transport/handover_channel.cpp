/*
 * Moves data and descriptors over a SOCK_SEQPACKET Unix socket pair made by make_channel.
 * send_message and receive_message each move one message, waiting with poll until a shared
 * deadline and using non-blocking calls. send_body and receive_body split a byte body into
 * kMessageBytes pieces. send_descriptors and receive_descriptors send descriptors in groups tagged
 * with their count. Every failure becomes a ChannelError, and descriptors received before a
 * failure are closed first.
 */
#include "transport/handover_channel.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::transport {

namespace {

[[noreturn]] void fail(const char* what, int error) {
  throw ChannelError(std::string(what) + ": " + std::strerror(error));
}

// Waits until `events` are possible on the channel or the deadline passes.
void wait_for(int channel, short events, ChannelDeadline deadline) {
  // Remaining time is recomputed on each pass and each poll lasts at most 1000 ms, so EINTR cannot
  // stretch the deadline. With 2500 ms left, the polls last 1000, 1000 and then 500 ms.
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw ChannelError("timed out");
    pollfd p{channel, events, 0};
    // revents is not checked, so a hangup also ends the wait; the following sendmsg or recvmsg
    // then reports it.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) fail("poll", errno);
  }
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

// For example, three descriptors give "D3".
std::string count_text(std::size_t n) { return "D" + std::to_string(n); }

}  // namespace

std::array<int, 2> make_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair", errno);
  return {fds[0], fds[1]};
}

void send_message(int channel, std::string_view bytes, std::span<const int> descriptors, ChannelDeadline deadline) {
  // An empty message would read as the end of the channel.
  const char nothing = 0;
  iovec iov{const_cast<char*>(bytes.empty() ? &nothing : bytes.data()), bytes.empty() ? 1 : bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!descriptors.empty()) {
    // CMSG_SPACE sizes the buffer with alignment padding, while cmsg_len takes the unpadded
    // CMSG_LEN.
    control.assign(CMSG_SPACE(descriptors.size() * sizeof(int)), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), descriptors.data(), descriptors.size() * sizeof(int));
  }
  while (true) {
    wait_for(channel, POLLOUT, deadline);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
    const ssize_t n = ::sendmsg(channel, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("send", errno);
  }
}

ChannelMessage receive_message(int channel, ChannelDeadline deadline) {
  ChannelMessage out;
  out.bytes.resize(kMessageBytes);
  // Sized for kDescriptorsPerMessage; a sender passing more causes MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(kDescriptorsPerMessage * sizeof(int))];
  while (true) {
    wait_for(channel, POLLIN, deadline);
    iovec iov{out.bytes.data(), out.bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      fail("receive", errno);
    }
    // Descriptors are collected before the truncation check so they can be closed if it fails.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const std::size_t at = out.descriptors.size();
      out.descriptors.resize(at + count);
      std::memcpy(out.descriptors.data() + at, CMSG_DATA(c), count * sizeof(int));
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
      close_all(out.descriptors);
      throw ChannelError("a message larger than expected");
    }
    // Zero bytes can only mean the peer closed, because send_message never sends an empty message.
    out.ended = n == 0;
    out.bytes.resize(static_cast<std::size_t>(n));
    return out;
  }
}

void send_body(int channel, std::string_view body, ChannelDeadline deadline) {
  // A 130000-byte body goes as 60000, 60000 and 10000; an empty body sends nothing.
  for (std::size_t at = 0; at < body.size(); at += kMessageBytes)
    send_message(channel, body.substr(at, kMessageBytes), {}, deadline);
}

std::string receive_body(int channel, std::size_t size, ChannelDeadline deadline) {
  std::string body;
  body.reserve(size);
  while (body.size() < size) {
    auto piece = receive_message(channel, deadline);
    // Stray descriptors are closed before the throw below so they do not leak.
    if (!piece.descriptors.empty()) close_all(piece.descriptors);
    if (piece.ended) throw ChannelError("the channel ended inside the state");
    if (!piece.descriptors.empty() || piece.bytes.size() > size - body.size())
      throw ChannelError("unexpected message inside the state");
    body += piece.bytes;
  }
  return body;
}

void send_descriptors(int channel, std::span<const int> descriptors, ChannelDeadline deadline) {
  // For example, 450 descriptors go as D200, D200 and D50.
  for (std::size_t at = 0; at < descriptors.size(); at += kDescriptorsPerMessage) {
    const auto part = descriptors.subspan(at, std::min(kDescriptorsPerMessage, descriptors.size() - at));
    send_message(channel, count_text(part.size()), part, deadline);
  }
}

std::vector<int> receive_descriptors(int channel, std::size_t count, ChannelDeadline deadline) {
  std::vector<int> all;
  try {
    while (all.size() < count) {
      auto part = receive_message(channel, deadline);
      // Descriptors are appended before the checks so the catch closes them too.
      all.insert(all.end(), part.descriptors.begin(), part.descriptors.end());
      if (part.ended) throw ChannelError("the channel ended inside the sockets");
      // The tag must match what this message actually carried, and the total must not exceed
      // `count`.
      if (part.bytes != count_text(part.descriptors.size()) || all.size() > count)
        throw ChannelError("a socket message does not say what it carries");
    }
  } catch (...) {
    close_all(all);
    throw;
  }
  return all;
}

}  // namespace qv::transport
