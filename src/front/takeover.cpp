/*
 * Runs the receiving side of an upgrade before this process serves. upgrade_channel finds and
 * checks the inherited channel. take_over says hello, reads the image header, the sockets and the
 * body, rebuilds the relay state, confirms, and only then starts the restored connections. Each
 * failure before the state is rebuilt closes the channel and yields nothing; refuse also sends the
 * reason and drains the channel so it arrives.
 */
#include "front/takeover.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "base/image_codec.hpp"
#include "front/relay_image.hpp"
#include "front/upgrade.hpp"
#include "front/upgrade_protocol.hpp"
#include "lobby/activity.hpp"
#include "transport/handover_channel.hpp"

namespace qv::front {

namespace {

using Clock = std::chrono::steady_clock;

// The state of a full relay is tens of megabytes; far more is not a state.
constexpr std::uint64_t kLargestImage = 1ull << 30;

void say(const std::string& line) {
  std::fprintf(stderr, "upgrade: %s\n", line.c_str());
  std::fflush(stderr);
}

// Returns nullopt_t so take_over can return its result directly as an empty optional; channel
// errors while answering are swallowed, and the channel is closed in every case.
std::nullopt_t refuse(int channel, const std::string& reason) {
  say("refusing the state: " + reason);
  try {
    const std::string answer = std::string(kRefusedPrefix) + reason;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    transport::send_message(channel, answer, {}, deadline);
    // Closed with the old process's messages unread, the channel would be reset
    // and the answer lost with it: the rest is read and dropped until the old
    // process, having read the answer, closes its end.
    while (true) {
      auto rest = transport::receive_message(channel, deadline);
      for (int fd : rest.descriptors) ::close(fd);
      if (rest.ended) break;
    }
  } catch (const transport::ChannelError&) {
  }
  ::close(channel);
  return std::nullopt;
}

}  // namespace

std::optional<int> upgrade_channel() {
  const char* text = std::getenv(kUpgradeChannelVariable);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  ::unsetenv(kUpgradeChannelVariable);
  int type = 0;
  socklen_t length = sizeof type;
  // Accepts only a whole decimal number in 0..65535 naming an open SOCK_SEQPACKET socket; "3x",
  // "-1" or a descriptor of another type are all refused.
  if (end == text || *end != 0 || fd < 0 || fd > 65535 ||
      ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
    say("ignoring QUORVANTIS_UPGRADE_FD: it names no upgrade channel");
    return std::nullopt;
  }
  return static_cast<int>(fd);
}

std::optional<TakenOver> take_over(int channel, std::shared_ptr<app::AppState> app, boost::asio::io_context& loop,
                                   std::uint32_t format) {
  std::vector<int> descriptors;
  std::string body;
  ImageHeader header;
  try {
    transport::send_message(channel, kHello, {}, Clock::now() + std::chrono::seconds(5));
    // The header, descriptors and body all share this one deadline, counted from after the hello
    // was sent.
    const auto deadline = Clock::now() + kStateWait;
    auto first = transport::receive_message(channel, deadline);
    if (first.ended) {
      say("the running relay called the upgrade off");
      ::close(channel);
      return std::nullopt;
    }
    try {
      header = read_image_header(first.bytes);
    } catch (const base::ImageError& e) {
      return refuse(channel, e.what());
    }
    if (auto why = format_refusal(header.format, format)) return refuse(channel, *why);
    // Checked before the descriptors and body are read.
    if (header.size > kLargestImage) return refuse(channel, "the state is larger than any relay's");
    descriptors = transport::receive_descriptors(channel, header.descriptors, deadline);
    body = transport::receive_body(channel, header.size, deadline);
  } catch (const transport::ChannelError& e) {
    // Descriptors received before the failure are closed, so none stay open in a process that then
    // ends.
    for (int fd : descriptors) ::close(fd);
    say(std::string("the channel failed: ") + e.what());
    ::close(channel);
    return std::nullopt;
  }
  if (std::getenv(kTestStopVariable)) std::raise(SIGSTOP);

  RestoredRelay restored;
  try {
    // The descriptors are moved in here, and any exception from the rebuild is answered as a
    // refusal.
    restored = read_relay_image(body, std::move(descriptors), app, loop, header.format);
  } catch (const std::exception& e) {
    return refuse(channel, e.what());
  }
  try {
    // A failed confirmation is only logged: the state is already rebuilt here.
    transport::send_message(channel, kConfirmed, {}, Clock::now() + std::chrono::seconds(1));
  } catch (const transport::ChannelError& e) {
    // The old process is gone; this one holds everything and serves on.
    say(std::string("the running relay did not hear the confirmation: ") + e.what());
  }
  ::close(channel);
  // Connections start only after the channel is closed, so no byte moves on them before the old
  // process was told.
  for (const auto& connection : restored.connections) connection->start_restored();
  {
    std::lock_guard lock(app->state_lock);
    lobby::resume_status_push(app->relay);
  }
  TakenOver taken;
  taken.relay_listener = std::move(restored.relay_listener);
  taken.metrics_listener = std::move(restored.metrics_listener);
  taken.connections = restored.connections.size();
  taken.rooms = restored.rooms;
  return taken;
}

}  // namespace qv::front
