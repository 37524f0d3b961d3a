// The connection task in-process, over loopback: what a browser cannot easily
// show from outside (a peer that stops reading, a Close queued by the relay).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include <unistd.h>

#include "app/app_state.hpp"
#include "base/image_codec.hpp"
#include "transport/connection_image.hpp"
#include "transport/handed_connection.hpp"
#include "transport/websocket_endpoint.hpp"
#include "transport/websocket_handshake.hpp"

namespace qv::transport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;

constexpr const char* kOrigin = "http://test.invalid";

// Runs `step` on the relay's loop, where its connections live, and returns its result.
template <class Step>
auto on_loop(net::io_context& io, Step step) {
  std::promise<decltype(step())> result;
  net::post(io, [&] { result.set_value(step()); });
  return result.get_future().get();
}

// A relay endpoint on a loopback port: reads one request per connection and
// hands it to serve_websocket, as the HTTP layer does for /rooms.
struct EndpointFixture : ::testing::Test {
  net::io_context io;
  std::shared_ptr<app::AppState> app = std::make_shared<app::AppState>(std::vector<std::string>{kOrigin});
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::thread> threads;
  std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> work =
      std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(io.get_executor());

  // One thread runs the loop, as in the relay: a connection's socket lives on the
  // loop's own executor with no strand, so a second thread would race it.
  void SetUp() override {
    net::co_spawn(io, accept_loop(), net::detached);
    threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    net::post(io, [this] { acceptor.close(); });
    io.stop();
    for (auto& t : threads) t.join();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(net::make_strand(io), net::use_awaitable);
      net::co_spawn(socket.get_executor(), serve_one(beast::tcp_stream(std::move(socket))), net::detached);
    }
  }
  net::awaitable<void> serve_one(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    UpgradeRequest request;
    co_await http::async_read(stream, buffer, request, net::use_awaitable);
    co_await serve_websocket(std::move(stream), std::move(request), std::move(buffer), app);
  }

  // A synchronous browser. A `receive_buffer` keeps its socket's window that
  // small, so the relay's writes to it stall soon.
  std::unique_ptr<websocket::stream<tcp::socket>> browser(int receive_buffer = 0) {
    net::io_context& client_io = client_context;
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_io);
    ws->next_layer().open(tcp::v4());
    if (receive_buffer > 0) ws->next_layer().set_option(net::socket_base::receive_buffer_size(receive_buffer));
    ws->next_layer().connect({net::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::origin, kOrigin); }));
    ws->handshake("127.0.0.1", "/rooms");
    return ws;
  }
  net::io_context client_context;

  // The next Binary message a browser reads; the registration's own events are skipped.
  static std::string next_binary(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer read;
    do {
      read.clear();
      ws.read(read);
    } while (ws.got_text());
    return beast::buffers_to_string(read.data());
  }

  // Queues `message(0)`, `message(1)`, ... one at a time until one stays queued
  // behind a write the socket does not take, which is then half done. How many
  // were queued, or 0 when no write stalled.
  static std::size_t stall_a_write(const ConnHandle& handle, const std::function<std::string(std::size_t)>& message) {
    for (std::size_t pushed = 0; pushed < 100000;) {
      if (!queue_message(handle, Message::binary(make_payload(message(pushed++))))) return 0;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      while (handle->size() > 0) {
        if (std::chrono::steady_clock::now() > give_up) return pushed;
        std::this_thread::yield();
      }
    }
    return 0;
  }

  // The relay's one connection, parked for an upgrade once nothing is in flight;
  // nothing when there is not exactly one or it never settles.
  std::shared_ptr<HandedConnection> parked_connection() {
    auto connections = on_loop(io, [] { return live_connections(); });
    if (connections.size() != 1) return nullptr;
    auto connection = connections[0];
    on_loop(io, [&] {
      connection->park();
      return true;
    });
    if (!eventually([&] { return on_loop(io, [&] { return connection->quiet(); }); }, std::chrono::seconds(5)))
      return nullptr;
    return connection;
  }

  // Waits, bounded, for a condition on the relay's side.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The connection registered under `visitor`, once its presence is known.
  ConnHandle registered(const std::string& visitor) {
    ConnHandle handle;
    eventually(
        [&] {
          std::lock_guard lock(app->state_lock);
          auto it = app->relay.visitors.presence().find(visitor);
          if (it != app->relay.visitors.presence().end() && !it->second.empty()) handle = it->second.front();
          return handle != nullptr;
        },
        std::chrono::seconds(5));
    return handle;
  }
};

const std::string kVisitor = "0123456789abcdef0123456789abcdef";

// Randomness that fails, as the operating system's source might.
struct FailingRandom final : RandomSource {
  void fill(std::span<std::uint8_t>) override { throw std::runtime_error("random source failed"); }
};

TEST_F(EndpointFixture, PeerThatStopsReadingIsDroppedAndItsPermitReturned) {
  auto ws = browser();
  ws->write(net::buffer(R"({"type":"presence","visitor":")" + kVisitor + R"("})"));
  auto handle = registered(kVisitor);
  ASSERT_TRUE(handle);
  EXPECT_EQ(app->connections.in_use(), 1);

  // The browser reads nothing from now on. Keep its queue full of the largest
  // messages until the socket buffers are full and a write stalls.
  auto big = make_payload(std::string(16000, 'x'));
  auto start = std::chrono::steady_clock::now();
  bool ended = eventually(
      [&] {
        while (queue_message(handle, Message::binary(big))) {
        }
        return !connection_open(handle);
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(ended) << "a stalled write must end the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(eventually([&] { return app->connections.in_use() == 0; }, std::chrono::seconds(5)));
  std::lock_guard lock(app->state_lock);
  EXPECT_FALSE(app->relay.visitors.presence().contains(kVisitor)) << "the ended connection left the presence table";
}

TEST_F(EndpointFixture, CloseQueuedByTheRelaySendsACloseFrameWithoutStatus) {
  auto ws = browser();
  ws->write(net::buffer(R"({"type":"presence","visitor":")" + kVisitor + R"("})"));
  auto handle = registered(kVisitor);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(queue_message(handle, Message::close()));

  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!ec) ws->read(buffer, ec);  // the presence event, pings, then the close
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, websocket::close_code::none);
  EXPECT_TRUE(eventually([&] { return app->connections.in_use() == 0; }, std::chrono::seconds(5)));
  EXPECT_FALSE(connection_open(handle));
}

TEST_F(EndpointFixture, QueuedMessagesArriveInOrder) {
  auto ws = browser();
  ws->write(net::buffer(R"({"type":"presence","visitor":")" + kVisitor + R"("})"));
  auto handle = registered(kVisitor);
  ASSERT_TRUE(handle);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue_message(handle, Message::text(make_payload(std::to_string(i)))));

  int expected = 0;
  beast::flat_buffer buffer;
  while (expected < 100) {
    buffer.clear();
    ws->read(buffer);
    std::string text = beast::buffers_to_string(buffer.data());
    if (text.front() == '{') continue;  // the presence event
    ASSERT_EQ(text, std::to_string(expected));
    ++expected;
  }
}

TEST_F(EndpointFixture, AFaultWhileHandlingOneMessageEndsThatConnectionOnly) {
  auto ws = browser();
  ws->write(net::buffer(R"({"type":"presence","visitor":")" + kVisitor + R"("})"));
  auto handle = registered(kVisitor);
  ASSERT_TRUE(handle);

  // A new room draws its code from the random source, which now throws.
  FailingRandom failing;
  RandomSource* kept = nullptr;
  {
    std::lock_guard lock(app->state_lock);
    kept = std::exchange(app->relay.random, &failing);
  }
  ::testing::internal::CaptureStderr();
  const std::string name = "Hush42";  // a commander name of the classic games: at most 11 bytes
  const std::string hex64(64, 'a');
  ws->write(net::buffer(R"({"type":"create","protocol":1,"game":"td","engine":")" + hex64 + R"(","data":")" +
                        hex64 + R"(","name":")" + name +
                        R"(","settings":{"map":"scm01ea","mapHash":")" + hex64 +
                        R"(","gameSpeed":3,"credits":5000,"units":3,"bases":true,"crates":false,"tiberium":true}})"));
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!ec) ws->read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, websocket::close_code::internal_error);
  EXPECT_TRUE(eventually([&] { return app->connections.in_use() == 0; }, std::chrono::seconds(5)));
  const std::string said = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard lock(app->state_lock);
    app->relay.random = kept;
    EXPECT_FALSE(app->relay.visitors.presence().contains(kVisitor)) << "the disconnect steps ran";
  }
  EXPECT_FALSE(connection_open(handle));
  EXPECT_NE(said.find("random source failed"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
  EXPECT_EQ(said.find(name), std::string::npos) << "no message contents: " << said;

  // The relay serves on.
  auto other = browser();
  other->write(net::buffer(std::string(R"({"type":"capabilities"})")));
  for (;;) {
    buffer.clear();
    other->read(buffer);
    const std::string text = beast::buffers_to_string(buffer.data());
    if (text.find(R"("type":"capabilities")") != std::string::npos) break;
  }
}

TEST_F(EndpointFixture, StoppedRelayRefusesBeforeTheOriginIsLookedAt) {
  app->accepting = false;
  websocket::stream<tcp::socket> ws(client_context);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1", "/rooms", ec);  // no Origin at all
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result(), http::status::service_unavailable);
  EXPECT_EQ(app->connections.in_use(), 0);
}

TEST_F(EndpointFixture, ParkedConnectionOwesOnlyWhatItsSocketHasNotTaken) {
  auto ws = browser(4096);
  ws->write(net::buffer(R"({"type":"presence","visitor":")" + kVisitor + R"("})"));
  auto handle = registered(kVisitor);
  ASSERT_TRUE(handle);

  // A write stalls; then the browser reads every message, and the write completes.
  const std::string body(1000, 'x');
  const std::size_t pushed = stall_a_write(handle, [&](std::size_t) { return body; });
  ASSERT_GT(pushed, 0u);
  for (std::size_t i = 0; i < pushed; ++i) ASSERT_EQ(next_binary(*ws), body) << i;

  // Parked for an upgrade, it owes the browser nothing: not the bytes of the
  // write that completed, nor a message.
  auto connection = parked_connection();
  ASSERT_TRUE(connection);
  const std::string image = on_loop(io, [&] {
    base::ImageWriter out;
    if (connection->going()) connection->write_image(out);
    return out.take();
  });
  ASSERT_FALSE(image.empty()) << "an open connection goes along";
  base::ImageReader in(image);
  ConnectionParts parts;
  read_connection(in, base::kImageFormat, parts);
  EXPECT_EQ(parts.write_rest.size(), 0u);
  EXPECT_TRUE(parts.waiting.empty());
  EXPECT_TRUE(parts.unread.empty());

  // An upgrade that fails resumes it: it serves on as before.
  on_loop(io, [&] {
    connection->resume();
    return true;
  });
  ASSERT_TRUE(queue_message(handle, Message::binary(make_payload("after"))));
  EXPECT_EQ(next_binary(*ws), "after");
}

TEST_F(EndpointFixture, HandedOverMidWriteTheBrowserReadsOneUnbrokenStream) {
  auto ws = browser(4096);
  ws->write(net::buffer(R"({"type":"presence","visitor":")" + kVisitor + R"("})"));
  auto handle = registered(kVisitor);
  ASSERT_TRUE(handle);

  // Numbered messages, one at a time, until the socket takes no more: a write is
  // then half done, and a few more wait in the queue.
  auto numbered = [](std::size_t n) {
    std::string text = std::to_string(n) + ":";
    text.resize(1000, 'x');
    return text;
  };
  std::size_t pushed = stall_a_write(handle, numbered);
  ASSERT_GT(pushed, 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_message(handle, Message::binary(make_payload(numbered(pushed++)))));

  // The hand-over, within this process: parked, written out, its socket shared
  // and let go of, then read back around the shared socket and started.
  auto connection = parked_connection();
  ASSERT_TRUE(connection);
  std::shared_ptr<HandedConnection> restored = on_loop(io, [&] {
    base::ImageWriter out;
    connection->write_image(out);
    const int shared = ::dup(connection->descriptor());
    connection->let_go();
    const std::string image = out.take();
    base::ImageReader in(image);
    LoopSocket socket(io.get_executor());
    socket.assign(tcp::v4(), shared);
    socket.non_blocking(true);
    auto connection = restore_connection(std::move(socket), in, base::kImageFormat, app);
    connection->start_restored();
    return connection;
  });
  connection.reset();
  ASSERT_TRUE(queue_message(restored->handle(), Message::binary(make_payload(numbered(pushed++)))));

  // Every message once, whole and in order, from the first to the one queued
  // after the hand-over.
  for (std::size_t i = 0; i < pushed; ++i) ASSERT_EQ(next_binary(*ws), numbered(i)) << i;
}

TEST_F(EndpointFixture, ConnectionsOpenedDuringAnUpgradeParkOrAreSentToTheNewProcess) {
  struct StageBack {
    net::io_context& io;
    ~StageBack() {
      on_loop(io, [] {
        set_upgrade_stage(UpgradeStage::none);
        return true;
      });
    }
  } stage_back{io};

  // While connections are being parked, a newcomer parks as it starts: it reads
  // nothing, and goes along with the others.
  on_loop(io, [] {
    set_upgrade_stage(UpgradeStage::parking);
    return true;
  });
  auto ws = browser();
  ws->write(net::buffer(R"({"type":"presence","visitor":")" + kVisitor + R"("})"));
  std::vector<std::shared_ptr<HandedConnection>> connections;
  ASSERT_TRUE(eventually(
      [&] {
        connections = on_loop(io, [] { return live_connections(); });
        return connections.size() == 1;
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(on_loop(io, [&] { return connections[0]->going() && connections[0]->quiet(); }));
  {
    std::lock_guard lock(app->state_lock);
    EXPECT_EQ(app->relay.visitors.visitor_count(), 0u) << "a parked connection reads nothing";
  }
  // The upgrade failed: it reads on.
  on_loop(io, [&] {
    set_upgrade_stage(UpgradeStage::none);
    connections[0]->resume();
    return true;
  });
  EXPECT_TRUE(registered(kVisitor));

  // Once the sockets are handed over, a newcomer is told the service restarts,
  // so its browser comes back to the new process.
  on_loop(io, [] {
    set_upgrade_stage(UpgradeStage::handed_over);
    return true;
  });
  auto late = browser();
  beast::flat_buffer read;
  beast::error_code ec;
  while (!ec) late->read(read, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(late->reason().code, 1012);
}

}  // namespace
}  // namespace qv::transport
