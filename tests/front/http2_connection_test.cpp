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

namespace qv::front {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::H2Client;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Gate {
  std::promise<void> entered;
  std::atomic<bool> open{false};
};

asio::awaitable<Response> wait_for(std::shared_ptr<Gate> gate) {
  gate->entered.set_value();
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor);
  while (!gate->open) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return Response::text(200, "released");
}

void use_test_certificate(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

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

struct Http2ServerFixture : ::testing::Test {
  asio::io_context io{2};
  std::vector<std::thread> threads;
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<HttpServer> server;
  std::future<void> served;
  std::uint16_t port = 0;
  std::atomic<int> upgrades{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};

  Http2ServerFixture() {
    router->get("/health", [](const Request&) { return Response::text(200, "ok\n"); });
    router->get("/peer", [](const Request& r) {
      return Response::text(200, r.peer.address().to_string() + " " + std::to_string(r.peer.port()));
    });
    router->post("/echo", [](const Request& r) { return Response::text(200, r.body); });
    router->get("/slow", [g = gate](Request) { return wait_for(g); });
    router->get("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
    router->upgrade("/ws", UpgradeHandler{
                               [this](boost::beast::tcp_stream, UpgradeRequest, boost::beast::flat_buffer)
                                   -> asio::awaitable<void> {
                                 ++upgrades;
                                 co_return;
                               },
                               nullptr});
  }

  void start(ServerLimits limits = {}, asio::ssl::context* tls = nullptr) {
    server = HttpServer::create(io.get_executor(), router, limits);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    if (tls) {
      served = asio::co_spawn(io, server->serve_tls(std::move(acceptor), *tls), asio::use_future);
    } else {
      served = asio::co_spawn(io, server->serve(std::move(acceptor)), asio::use_future);
    }
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  ~Http2ServerFixture() override {
    if (server) server->stop(HttpServer::StopMode::immediate);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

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
