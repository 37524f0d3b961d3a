#pragma once
// The whole of a running relay as one image: the counters, the relay state, the
// listening sockets and every open plain WebSocket connection, with the sockets
// themselves travelling beside the bytes. The image carries its format number; a
// relay reads its own format and the one before it, and refuses any other.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "transport/handed_connection.hpp"

namespace qv::front {

// What goes ahead of the image: enough to refuse it before reading it.
struct ImageHeader {
  std::uint32_t format = 0;
  std::uint64_t size = 0;
  std::uint32_t descriptors = 0;
};
std::string write_image_header(const ImageHeader& header);
// Throws base::ImageError when the bytes are not a header.
ImageHeader read_image_header(std::string_view bytes);

// Nothing when a relay of format `mine` reads images of `format`; otherwise why not.
std::optional<std::string> format_refusal(std::uint32_t format, std::uint32_t mine);

struct OutgoingImage {
  std::string bytes;
  std::vector<int> descriptors;  // still owned by this process
  std::size_t connections = 0;
  std::size_t rooms = 0;
};

// The caller holds the state lock and has parked every connection in `going`.
// A listener of -1 is absent.
OutgoingImage write_relay_image(const app::AppState& app, std::uint32_t format, int relay_listener,
                                int metrics_listener,
                                const std::vector<std::shared_ptr<transport::HandedConnection>>& going);

struct RestoredRelay {
  std::optional<boost::asio::ip::tcp::acceptor> relay_listener;
  std::optional<boost::asio::ip::tcp::acceptor> metrics_listener;
  std::vector<std::shared_ptr<transport::HandedConnection>> connections;  // not started yet
  std::size_t rooms = 0;
};

// Reads the image into `app` (fresh, its relay state empty) under its state lock.
// Takes every descriptor: those it uses belong to the sockets it returns, the rest
// are closed, also when it throws (base::ImageError, or a socket error).
RestoredRelay read_relay_image(std::string_view bytes, std::vector<int> descriptors, std::shared_ptr<app::AppState> app,
                               boost::asio::io_context& loop, std::uint32_t format);

}  // namespace qv::front
