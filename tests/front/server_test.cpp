// The HTTP/1.1 server over loopback, in process: framing, limits, timeouts,
// graceful and immediate stop, upgrade hand-over and TLS.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "front/http_server.hpp"

namespace qv::front {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A handler that tells the test it has started and then waits for its release.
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

struct ServerFixture : ::testing::Test {
  asio::io_context io{2};
  std::vector<std::thread> threads;
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<HttpServer> server;
  std::future<void> served;
  std::uint16_t port = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};

  ServerFixture() {
    router->get("/health", [](const Request&) { return Response::text(200, "ok\n"); });
    router->get("/peer", [](const Request& r) {
      return Response::text(200, r.peer.address().to_string() + " " + std::to_string(r.peer.port()));
    });
    router->post("/echo", [](const Request& r) { return Response::text(200, r.body); });
    router->get("/slow", [g = gate](Request) { return wait_for(g); });
    router->get("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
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

  ~ServerFixture() override {
    if (server) server->stop(HttpServer::StopMode::immediate);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  bool served_within(std::chrono::milliseconds d) { return served.wait_for(d) == std::future_status::ready; }
};

// A blocking client on its own context.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  explicit Client(std::uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(asio::socket_base::receive_buffer_size(1 << 16));
    struct timeval tv{5, 0};  // no test hangs on a silent server
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  // Everything until the server closes the connection.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
  }
  // One response, parsed (a HEAD response has no body to wait for).
  boost::beast::http::response<boost::beast::http::string_body> read_response(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.skip(head);
    boost::beast::http::read(socket, buffer, parser);
    return parser.release();
  }
  boost::beast::flat_buffer buffer;
};

bool refused(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == asio::error::connection_refused;
}

TEST_F(ServerFixture, AnswersKeepsAliveAndReportsThePeer) {
  start();
  Client c(port);
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nHEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto get = c.read_response();
  EXPECT_EQ(get.result_int(), 200);
  EXPECT_EQ(get.body(), "ok\n");
  EXPECT_EQ(get[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  auto head = c.read_response(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[boost::beast::http::field::content_length], "3");
  c.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_response().body(), "127.0.0.1 " + std::to_string(c.socket.local_endpoint().port()));
  auto missing = c.read_response();
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "");
  EXPECT_FALSE(missing.keep_alive());
  EXPECT_EQ(c.read_all(), "");  // and the server closed
}

TEST_F(ServerFixture, HeadAnswerCarriesNoBodyBytes) {
  start();
  Client c(port);
  c.send("HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string raw = c.read_all();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("Content-Length: 3\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
}

TEST_F(ServerFixture, BodyLimitGives413BeforeTheBodyIsRead) {
  router->body_limit(4096);
  start();
  struct Case {
    std::string request;
    int status;
  };
  const std::string fits(4096, 'a');
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + fits, 200},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", 413},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + fits + "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    Client client(port);
    client.send(c.request);
    auto res = client.read_response();
    EXPECT_EQ(res.result_int(), c.status) << c.request.substr(0, 60);
    if (c.status == 413) {
      EXPECT_FALSE(res.keep_alive());
    }
  }
}

TEST_F(ServerFixture, ExpectContinueIsAnswered) {
  start();
  Client c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read_response(true);
  EXPECT_EQ(interim.result_int(), 100);
  c.send("hello");
  EXPECT_EQ(c.read_response().body(), "hello");
}

TEST_F(ServerFixture, MalformedOversizedAndFailingRequests) {
  start();
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 431},
      {"GET /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500},
  };
  for (const auto& c : cases) {
    Client client(port);
    client.send(c.request);
    EXPECT_EQ(client.read_response().result_int(), c.status) << c.request.substr(0, 40);
  }
}

TEST_F(ServerFixture, IdleAndTricklingClientsAreCutOff) {
  ServerLimits limits;
  limits.idle = 200ms;
  limits.request = 300ms;
  start(limits);
  Client idle(port);
  Client trickle(port);
  trickle.send("GET /health HTTP/1.1\r\n");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(trickle.read_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

// A slowloris: sockets that start a request and never finish it. Past the bound
// the longest idle ones are closed, and a real request is still answered at once.
TEST_F(ServerFixture, IdleConnectionsAreBoundedOldestClosedFirst) {
  ServerLimits limits;
  limits.max_idle_connections = 4;
  start(limits);
  std::vector<std::unique_ptr<Client>> loris;
  for (int i = 0; i < 10; ++i) {
    loris.push_back(std::make_unique<Client>(port));
    loris.back()->send("GET /health HTTP/1.1\r\nHost: x\r\nX-Wait: ");
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(loris[i]->read_all(), "") << i;  // closed by the server
  for (int i = 0; i < 500 && server->open_connections() > 4; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server->open_connections(), 4u);
  EXPECT_EQ(server->idle_connections(), 4u);

  const auto began = std::chrono::steady_clock::now();
  Client health(port);
  health.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.read_response().body(), "ok\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(loris[6]->read_all(), "");  // made room for it
  // The newest of them is still being waited for.
  loris[9]->send("\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(loris[9]->read_response().body(), "ok\n");
}

// Only connections without an exchange in hand are idle: one whose handler is at
// work is never closed for the bound, and keep-alive waits between requests count.
TEST_F(ServerFixture, ConnectionAtWorkIsNotClosedForTheIdleBound) {
  ServerLimits limits;
  limits.max_idle_connections = 1;
  start(limits);
  auto entered = gate->entered.get_future();
  Client busy(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server->idle_connections(), 0u);

  Client kept(port);
  kept.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.read_response().body(), "ok\n");
  for (int i = 0; i < 500 && server->idle_connections() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server->idle_connections(), 1u);  // waiting for its next request

  Client newcomer(port);
  EXPECT_EQ(kept.read_all(), "");  // the longest idle one made room
  gate->open = true;
  EXPECT_EQ(busy.read_response().body(), "released");
  newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(newcomer.read_response().body(), "ok\n");
}

TEST_F(ServerFixture, GracefulStopFinishesExchangesAndClosesIdleConnections) {
  start();
  Client busy(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  gate->entered.get_future().wait();
  Client idle(port);
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.read_response().result_int(), 200);  // now idle in keep-alive
  Client partial(port);
  partial.send("GET /health HTTP/1.1\r\nHost: x\r\n");  // first bytes of a request are here
  // Wait until the server counts all three, so the stop finds them.
  for (int i = 0; i < 500 && server->open_connections() < 3; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(server->open_connections(), 3u);

  server->stop();
  EXPECT_EQ(idle.read_all(), "");  // closed without waiting for the others
  EXPECT_FALSE(served_within(50ms));
  partial.send("\r\n");
  auto answered = partial.read_response();
  EXPECT_EQ(answered.result_int(), 200);
  EXPECT_FALSE(answered.keep_alive());
  EXPECT_FALSE(served_within(50ms));  // the slow exchange is still running
  gate->open = true;
  auto slow = busy.read_response();
  EXPECT_EQ(slow.body(), "released");
  EXPECT_FALSE(slow.keep_alive());
  EXPECT_TRUE(served_within(5000ms));
  EXPECT_TRUE(refused(port));  // nothing is accepted any more
}

TEST_F(ServerFixture, ImmediateStopReturnsAtOnce) {
  start();
  Client busy(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  gate->entered.get_future().wait();
  server->stop(HttpServer::StopMode::immediate);
  EXPECT_TRUE(served_within(5000ms));
  gate->open = true;
}

TEST_F(ServerFixture, UpgradeRouteTakesTheConnectionAndIsNotWaitedFor) {
  auto handed = std::make_shared<std::promise<std::string>>();
  router->upgrade("/rooms", UpgradeHandler{
                                [handed](boost::beast::tcp_stream stream, UpgradeRequest req,
                                         boost::beast::flat_buffer buffer) -> asio::awaitable<void> {
                                  handed->set_value(std::string(req.target()) + "|" +
                                                    boost::beast::buffers_to_string(buffer.data()));
                                  // Holds the connection open, as a WebSocket would.
                                  asio::steady_timer t(stream.get_executor(), 1h);
                                  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                                },
                                nullptr,
                            });
  start();
  Client c(port);
  c.send("GET /rooms?x=1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\nFRAME");
  auto got = handed->get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  const std::string seen = got.get();
  // The bytes past the request are handed over too (they may still be in flight).
  EXPECT_TRUE(seen == "/rooms?x=1|FRAME" || seen == "/rooms?x=1|") << seen;
  EXPECT_EQ(server->open_connections(), 0u);
  server->stop();
  EXPECT_TRUE(served_within(5000ms));
  EXPECT_TRUE(refused(port));
}

TEST_F(ServerFixture, PostToUpgradeRouteIs405) {
  router->upgrade("/rooms", UpgradeHandler{});
  start();
  Client c(port);
  c.send("POST /rooms HTTP/1.1\r\nHost: x\r\n\r\nHEAD /rooms HTTP/1.1\r\nHost: x\r\n\r\n");
  auto post = c.read_response();
  EXPECT_EQ(post.result_int(), 405);
  EXPECT_EQ(post[boost::beast::http::field::allow], "GET, HEAD");
  EXPECT_EQ(c.read_response(true).result_int(), 400);
}

TEST_F(ServerFixture, ServesConnectionsAcceptedElsewhereAndStopsThemToo) {
  server = HttpServer::create(io.get_executor(), router);
  tcp::acceptor own(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  Client c(own.local_endpoint().port());
  server->serve_connection(own.accept());
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().body(), "ok\n");
  for (int i = 0; i < 500 && server->open_connections() < 1; ++i) std::this_thread::sleep_for(2ms);
  server->stop();
  EXPECT_EQ(c.read_all(), "");  // idle: closed by the stop
  for (int i = 0; i < 500 && server->open_connections() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server->open_connections(), 0u);
}

// A throw-away self-signed certificate for 127.0.0.1.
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

TEST_F(ServerFixture, ServesTheSameRouterOverTls) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  use_test_certificate(tls);
  ServerLimits limits;
  limits.tls_handshake = 300ms;
  start(limits, &tls);

  asio::io_context cio;
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> s(cio, client_ctx);
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.handshake(asio::ssl::stream_base::client);
  const std::string req = "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  boost::beast::flat_buffer buf;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "127.0.0.1 " + std::to_string(s.next_layer().local_endpoint().port()));

  // A client that never starts its handshake is dropped.
  Client silent(port);
  EXPECT_EQ(silent.read_all(), "");
}

TEST_F(ServerFixture, TlsHandshakesInWaitingCountAsIdle) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  use_test_certificate(tls);
  ServerLimits limits;
  limits.max_idle_connections = 2;
  start(limits, &tls);
  Client first(port);
  Client second(port);
  Client third(port);
  EXPECT_EQ(first.read_all(), "");  // closed long before the handshake time-out
  for (int i = 0; i < 500 && server->open_connections() > 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server->open_connections(), 2u);
}

}  // namespace
}  // namespace qv::front
