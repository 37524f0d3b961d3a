#pragma once
// The new process's side of an upgrade: it says hello on the channel it was
// started with, takes the sockets and the state, builds every connection around
// its socket, confirms, and only then serves.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/app_state.hpp"

namespace qv::front {

// The channel's descriptor when this process was started by an upgrade; the
// variable is removed from the environment, so nothing later mistakes it.
std::optional<int> upgrade_channel();

struct TakenOver {
  std::optional<boost::asio::ip::tcp::acceptor> relay_listener;
  std::optional<boost::asio::ip::tcp::acceptor> metrics_listener;
  std::size_t connections = 0;
  std::size_t rooms = 0;
};

// Runs before the relay serves, blocking. Nothing when the state never came or
// was refused: the reason is on standard error and, when the old process still
// listens, sent to it; this process then ends and the old one serves on.
std::optional<TakenOver> take_over(int channel, std::shared_ptr<app::AppState> app, boost::asio::io_context& loop,
                                   std::uint32_t format);

}  // namespace qv::front
