// Home relay mode while it ends: a host-control request that arrives during the
// shutdown must find the blocking pool it is handed to still there. Built with
// AddressSanitizer by `make test`, where a pool that is gone is a hard failure.
//
// The shutdown signal is process-wide and fires once, so this file holds one test
// (CTest runs every test case in a process of its own).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "front/relay_router.hpp"
#include "front/shutdown.hpp"
#include "lan/home_relay.hpp"
#include "temp_dir.hpp"

namespace qv::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// A blocking client on its own io_context, apart from the relay's threads.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};

  bool connect(std::uint16_t port) {
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
  }
  // A relay that has already closed the connection is an answer too, not a failure.
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  }
  // Everything until the relay closes the connection (or resets it).
  std::string rest() {
    std::string all;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(all), ec);
    return all;
  }
};

// True once the listening socket on 127.0.0.1:port has no connection waiting to
// be accepted (the kernel's accept queue, /proc/net/tcp's rx_queue of a LISTEN line).
bool accepted_all(std::uint16_t port, std::chrono::seconds timeout) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, queues;
      fields >> slot >> address >> remote >> state >> queues;
      if (address == local && state == "0A" && queues.ends_with(":00000000")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Standard output into a file while home relay mode runs, so the test can read
// the banner the relay writes there.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // The 32 hexadecimal digits after "#host=" once the banner is complete.
  std::string host_token(std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(file_);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto at = text.find("#host=");
      if (at != std::string::npos && text.find("Ctrl+C exits.", at) != std::string::npos)
        return text.substr(at + 6, 32);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(HomeRelayShutdown, HostControlRequestArrivingDuringShutdownIsServedOrRefused) {
  testing::TempDir tmp;
  front::HomeRelayOptions options;
  options.state_dir = tmp.path / "state";
  options.lan_ip = asio::ip::address_v4::loopback();  // one plain server, with /control
  options.http_port = free_port();
  do options.tls_port = free_port();
  while (options.tls_port == options.http_port);
  options.open_browser = false;

  StdoutCapture banner(tmp.path / "stdout.txt");
  asio::io_context io(2);
  auto shared = std::make_shared<app::AppState>(std::vector<std::string>{});
  std::promise<std::optional<std::string>> ended;
  asio::co_spawn(io, run_home_relay(options, front::build_relay_router(shared), shared),
                 [&](std::exception_ptr failure, std::optional<std::string> error) {
                   if (failure) error = "run_home_relay threw";
                   ended.set_value(std::move(error));
                 });
  // One event-loop thread, as in the relay, stopped and joined however the test ends.
  struct Threads {
    asio::io_context& io;
    std::vector<std::thread> running;
    ~Threads() {
      io.stop();
      for (auto& t : running) t.join();
    }
  } threads{io, {}};
  threads.running.emplace_back([&] { io.run(); });

  // The host token is in the banner only: read it there, as the person at the
  // relay computer does. Only a request with the token reaches the pool.
  const std::string token = banner.host_token(std::chrono::seconds(20));
  ASSERT_EQ(token.size(), 32u) << "no banner";
  const std::string body = R"({"action":"trust"})";
  const std::string head = "POST /control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Origin: http://127.0.0.1:" + std::to_string(options.http_port) +
                           "\r\nX-Quorvantis-Host: " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";

  // Served normally first: the pool answers.
  Client before;
  ASSERT_TRUE(before.connect(options.http_port));
  before.send(head + body);
  EXPECT_NE(before.rest().find("automatic trust is Windows-only"), std::string::npos);

  // Headers in before the shutdown, body after it: the exchange is in progress,
  // so the relay still reads it and hands the action to the pool.
  Client in_flight;
  ASSERT_TRUE(in_flight.connect(options.http_port));
  in_flight.send(head);
  ASSERT_TRUE(accepted_all(options.http_port, std::chrono::seconds(20)));

  front::request_shutdown();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto error = result.get();
  EXPECT_FALSE(error.has_value()) << error.value_or("");
  banner.restore();

  in_flight.send(body);
  const std::string reply = in_flight.rest();
  EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 ")) << reply;

  // A request that arrives after home relay mode has returned.
  Client late;
  if (late.connect(options.http_port)) {
    late.send(head + body);
    const std::string late_reply = late.rest();
    EXPECT_TRUE(late_reply.empty() || late_reply.starts_with("HTTP/1.1 ")) << late_reply;
  }
}

}  // namespace
}  // namespace qv::lan
