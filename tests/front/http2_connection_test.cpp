// HTTP/2 through the HTTP server over loopback, in process: choosing the protocol
// (preface, ALPN), the peer address, upgrade routes, timeouts and graceful stop.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "front/http2_connection.hpp"
#include "front/http_server.hpp"
#include "h2_client.hpp"
#include "server_fixture.hpp"

namespace qv::front {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::H2Client;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using test::use_test_certificate;

// The server's choice: "h2" before "http/1.1", as the home relay offers them.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
  static const unsigned char offered[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, offered, sizeof offered, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

using Http2ServerFixture = test::ServerFixture;

// HTTP/2 over a blocking socket (plain or TLS) with a read timeout, so no test
// hangs on a silent server.
template <class Socket>
struct H2Connection {
  explicit H2Connection(Socket& s) : socket(s) {}

  Socket& socket;
  H2Client client;
  bool closed = false;

  // Sends what the client has, then reads until `done` holds or the server closes.
  bool run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      const std::string out = client.output();
      if (!out.empty() && !closed) {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(out), ec);
      }
      if (done()) return true;
      if (closed) return false;
      std::array<char, 16384> buf;
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) {
        closed = true;
        continue;
      }
      if (!client.input({buf.data(), n})) return false;
    }
    return done();
  }
};

tcp::socket connect_plain(asio::io_context& cio, std::uint16_t port) {
  tcp::socket s(cio);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  struct timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

TEST_F(Http2ServerFixture, PrefaceSelectsHttp2AndOtherBytesHttp11) {
  start();
  asio::io_context cio;
  {
    auto s = connect_plain(cio, port);
    H2Connection<tcp::socket> c{s};
    const auto health = c.client.request("GET", "/health");
    const auto peer = c.client.request("GET", "/peer");
    const auto thrown = c.client.request("GET", "/throw");
    ASSERT_TRUE(c.run_until([&] {
      return c.client.response(health).complete && c.client.response(peer).complete &&
             c.client.response(thrown).complete;
    }));
    EXPECT_EQ(c.client.response(health).body, "ok\n");
    EXPECT_EQ(c.client.response(peer).body, "127.0.0.1 " + std::to_string(s.local_endpoint().port()));
    EXPECT_EQ(c.client.response(thrown).status(), 500u);
  }
  {
    // HTTP/1.1 whose first bytes look like the preface for a while.
    auto s = connect_plain(cio, port);
    asio::write(s, asio::buffer(std::string_view("P")));
    std::this_thread::sleep_for(20ms);  // lets the server see "P" alone; no ordering depends on it
    asio::write(s, asio::buffer(std::string_view("OST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi")));
    boost::beast::flat_buffer buf;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "hi");
  }
  {
    // The preface split over several writes is still HTTP/2.
    auto s = connect_plain(cio, port);
    H2Connection<tcp::socket> c{s};
    const std::string first = c.client.output();  // preface + SETTINGS
    ASSERT_EQ(first.substr(0, kPreface.size()), kPreface);
    asio::write(s, asio::buffer(first.substr(0, 5)));
    std::this_thread::sleep_for(20ms);
    asio::write(s, asio::buffer(first.substr(5)));
    const auto id = c.client.request("GET", "/health");
    ASSERT_TRUE(c.run_until([&] { return c.client.response(id).complete; }));
    EXPECT_EQ(c.client.response(id).status(), 200u);
  }
}

TEST_F(Http2ServerFixture, UpgradeRoutesAreNotTakenOverHttp2) {
  start();
  asio::io_context cio;
  auto s = connect_plain(cio, port);
  H2Connection<tcp::socket> c{s};
  const auto id = c.client.request("GET", "/ws");
  ASSERT_TRUE(c.run_until([&] { return c.client.response(id).complete; }));
  EXPECT_EQ(c.client.response(id).status(), 400u);
  EXPECT_EQ(upgrades, 0);
}

TEST_F(Http2ServerFixture, TlsChoosesHttp2ThroughAlpnOnly) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  use_test_certificate(tls);
  SSL_CTX_set_alpn_select_cb(tls.native_handle(), select_h2, nullptr);
  start({}, &tls);

  struct Case {
    std::vector<unsigned char> alpn;  // wire form of the client's offer
    bool h2;
  };
  const Case cases[] = {
      {{2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}, true},
      {{8, 'h', 't', 't', 'p', '/', '1', '.', '1'}, false},
      {{}, false},
  };
  for (const auto& kase : cases) {
    asio::io_context cio;
    asio::ssl::context client_ctx(asio::ssl::context::tls_client);
    client_ctx.set_verify_mode(asio::ssl::verify_none);
    if (!kase.alpn.empty()) SSL_CTX_set_alpn_protos(client_ctx.native_handle(), kase.alpn.data(), kase.alpn.size());
    asio::ssl::stream<tcp::socket> s(cio, client_ctx);
    s.next_layer() = connect_plain(cio, port);
    s.handshake(asio::ssl::stream_base::client);
    if (kase.h2) {
      H2Connection<asio::ssl::stream<tcp::socket>> c{s};
      const auto id = c.client.request("GET", "/peer");
      ASSERT_TRUE(c.run_until([&] { return c.client.response(id).complete; }));
      EXPECT_EQ(c.client.response(id).body, "127.0.0.1 " + std::to_string(s.next_layer().local_endpoint().port()));
    } else {
      asio::write(s, asio::buffer(std::string_view("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
      boost::beast::flat_buffer buf;
      boost::beast::http::response<boost::beast::http::string_body> res;
      boost::beast::http::read(s, buf, res);
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), "ok\n");
    }
  }
}

TEST_F(Http2ServerFixture, IdleConnectionGetsGoawayAndIsClosed) {
  ServerLimits limits;
  limits.idle = 200ms;
  start(limits);
  asio::io_context cio;
  auto s = connect_plain(cio, port);
  H2Connection<tcp::socket> c{s};
  const auto id = c.client.request("GET", "/health");
  ASSERT_TRUE(c.run_until([&] { return c.client.response(id).complete; }));
  EXPECT_FALSE(c.run_until([] { return false; }));  // ends because the server closed
  EXPECT_TRUE(c.closed);
  ASSERT_TRUE(c.client.goaway().has_value());
  EXPECT_EQ(c.client.goaway()->second, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  for (int i = 0; i < 500 && server->open_connections() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server->open_connections(), 0u);
}

TEST_F(Http2ServerFixture, PingsDoNotKeepAnIdleConnectionOpen) {
  ServerLimits limits;
  limits.idle = 200ms;
  start(limits);
  asio::io_context cio;
  auto s = connect_plain(cio, port);
  H2Client client;
  // A PING every 50 ms, each answered by the server, for at most 3 s.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    nghttp2_submit_ping(client.native(), NGHTTP2_FLAG_NONE, nullptr);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(client.output()), ec);
    std::array<char, 4096> buf;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);  // the answer, or the close
    if (ec) {
      closed = true;
      break;
    }
    client.input({buf.data(), n});
    std::this_thread::sleep_for(50ms);  // paces the client; nothing waits on it
  }
  EXPECT_TRUE(closed);
  ASSERT_TRUE(client.goaway().has_value());
  EXPECT_EQ(client.goaway()->second, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

// The stop hook must never outlive the connection it reaches, whichever way the
// connection's task ends; here its frame is destroyed with the event loop while
// the connection is still being served.
TEST(Http2ConnectionLifetime, StopHookIsClearedWhenTheTaskIsDestroyedMidway) {
  auto router = std::make_shared<Router>();
  router->get("/health", [](const Request&) { return Response::text(200, "ok\n"); });
  std::function<void()> hook;
  asio::io_context cio;
  tcp::acceptor acceptor(cio, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(cio);
  client.connect(acceptor.local_endpoint());
  {
    auto io = std::make_unique<asio::io_context>();
    tcp::socket accepted = acceptor.accept();
    tcp::socket server_side(*io);
    server_side.assign(tcp::v4(), accepted.release());
    asio::co_spawn(
        *io,
        [&, stream = boost::beast::tcp_stream(std::move(server_side))]() mutable -> asio::awaitable<void> {
          boost::beast::flat_buffer buffer;
          const std::string_view preface = kPreface;
          auto bytes = buffer.prepare(preface.size());
          std::memcpy(bytes.data(), preface.data(), preface.size());
          buffer.commit(preface.size());
          Http2Setup setup{*router, ServerLimits{}, http2_limits_for(*router, ServerLimits{}),
                           tcp::endpoint{}, tcp::endpoint{}, &hook, false, nullptr};
          co_await serve_http2(stream, buffer, std::move(setup));
        },
        asio::detached);
    for (int i = 0; i < 1000 && !hook; ++i) io->run_one_for(5ms);
    ASSERT_TRUE(hook);  // the connection is being served
    io.reset();          // its task never finishes: the frame is destroyed
  }
  EXPECT_FALSE(hook);
}

TEST_F(Http2ServerFixture, GracefulStopAnswersTheStreamInProgressThenDrains) {
  start();
  asio::io_context cio;
  auto s = connect_plain(cio, port);
  H2Connection<tcp::socket> c{s};
  const auto slow = c.client.request("GET", "/slow");
  auto entered = gate->entered.get_future();
  // Send the request, then wait for the handler in this thread.
  c.run_until([] { return true; });
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);

  server->stop();
  // The client sees the shutdown notice, answers its PING, and gets the final GOAWAY
  // naming the stream in progress.
  ASSERT_TRUE(c.run_until([&] { return c.client.goaways() >= 2; }));
  EXPECT_EQ(c.client.goaway()->first, slow);
  EXPECT_NE(served.wait_for(50ms), std::future_status::ready);  // still owed an answer

  gate->open = true;
  ASSERT_TRUE(c.run_until([&] { return c.client.response(slow).complete; }));
  EXPECT_EQ(c.client.response(slow).body, "released");
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(c.run_until([] { return false; }));
  EXPECT_TRUE(c.closed);
}

TEST_F(Http2ServerFixture, StopReachesAnIdleHttp2ConnectionAtOnce) {
  start();
  asio::io_context cio;
  auto s = connect_plain(cio, port);
  H2Connection<tcp::socket> c{s};
  const auto id = c.client.request("GET", "/health");
  ASSERT_TRUE(c.run_until([&] { return c.client.response(id).complete; }));
  server->stop();
  EXPECT_FALSE(c.run_until([] { return false; }));
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::front

namespace qv::front {
namespace {

// One byte of a body now and then, or other streams answered meanwhile, keep a
// connection moving; the stream of a request still arriving at its deadline is
// reset all the same, and the connection goes on serving.
TEST_F(Http2ServerFixture, StreamStillReceivingAtItsDeadlineIsResetWhileOthersAreServed) {
  ServerLimits limits;
  limits.request = 300ms;
  start(limits);
  asio::io_context cio;
  auto s = connect_plain(cio, port);
  H2Connection<tcp::socket> c{s};
  const auto trickle = c.client.request("POST", "/echo", {}, std::string("a"), false);
  const auto began = std::chrono::steady_clock::now();
  int answered = 0;
  while (!c.client.response(trickle).reset && std::chrono::steady_clock::now() - began < 3s) {
    const auto id = c.client.request("GET", "/health");
    ASSERT_TRUE(c.run_until([&] { return c.client.response(id).complete; }));
    ++answered;
    std::this_thread::sleep_for(50ms);  // paces the client; nothing waits on it
  }
  ASSERT_TRUE(c.client.response(trickle).reset.has_value());
  EXPECT_EQ(*c.client.response(trickle).reset, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_GE(answered, 3);
  const auto id = c.client.request("GET", "/health");
  ASSERT_TRUE(c.run_until([&] { return c.client.response(id).complete; }));
  EXPECT_EQ(c.client.response(id).body, "ok\n");
}

// An HTTP/2 connection whose only streams are still arriving has no exchange in
// hand: it counts in the bound of waiting connections (it is not closed for it,
// having begun a request), so a newcomer past the bound is refused.
TEST_F(Http2ServerFixture, ConnectionWithAStreamStillArrivingCountsInTheBound) {
  ServerLimits limits;
  limits.max_idle_connections = 1;
  limits.waiting_grace = 0ms;  // a waiting connection would make room at once
  start(limits);
  asio::io_context cio;
  auto s = connect_plain(cio, port);
  H2Connection<tcp::socket> c{s};
  const auto upload = c.client.request("POST", "/echo", {}, std::string("a"), false);
  // A connection counts as waiting from its accept on, before the server has read
  // a byte of it. A request answered behind the upload shows that the server has
  // read the upload's start; once that answer is out, the connection counts as
  // receiving.
  const auto behind = c.client.request("GET", "/health");
  ASSERT_TRUE(c.run_until([&] { return c.client.response(behind).complete; }));
  for (int i = 0; i < 500 && server->idle_connections() < 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server->idle_connections(), 1u);

  auto newcomer = connect_plain(cio, port);
  asio::write(newcomer, asio::buffer(std::string_view("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")));
  boost::beast::flat_buffer buf;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(newcomer, buf, res);
  EXPECT_EQ(res.result_int(), 503);

  // The connection with the upload goes on being served.
  const auto id = c.client.request("GET", "/health");
  ASSERT_TRUE(c.run_until([&] { return c.client.response(id).complete; }));
  EXPECT_EQ(c.client.response(id).body, "ok\n");
  EXPECT_FALSE(c.client.response(upload).reset.has_value());
}

// A graceful stop waits for exchanges in progress only up to its deadline; a
// trickling upload does not hold the stop for ever.
TEST_F(Http2ServerFixture, GracefulStopCutsAStreamStillArrivingAtTheStopDeadline) {
  ServerLimits limits;
  limits.stop_deadline = 300ms;
  start(limits);
  asio::io_context cio;
  auto s = connect_plain(cio, port);
  H2Connection<tcp::socket> c{s};
  c.client.request("POST", "/echo", {}, std::string("a"), false);
  c.run_until([] { return true; });
  for (int i = 0; i < 500 && server->idle_connections() < 1; ++i) std::this_thread::sleep_for(2ms);
  const auto began = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_TRUE(served_within(5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_FALSE(c.run_until([] { return false; }));
  EXPECT_TRUE(c.closed);
}

}  // namespace
}  // namespace qv::front
