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
#include "server_fixture.hpp"

namespace qv::front {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test::ServerFixture;
using test::use_test_certificate;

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

// A slowloris: sockets that start a request and never finish it. Past the bound a
// connection that has begun its request is never closed for a newcomer: the
// newcomers are answered 503 until one of those requests is done (or cut at its
// deadline, which the per-address bound keeps from being everybody's).
TEST_F(ServerFixture, IdleBoundNeverClosesABegunRequestAndAnswersNewcomers503) {
  ServerLimits limits;
  limits.max_idle_connections = 4;
  start(limits);
  std::vector<std::unique_ptr<Client>> loris;
  for (int i = 0; i < 4; ++i) {
    loris.push_back(std::make_unique<Client>(port));
    loris.back()->send("GET /health HTTP/1.1\r\nHost: x\r\nX-Wait: ");
  }
  for (int i = 0; i < 6; ++i) {
    loris.push_back(std::make_unique<Client>(port));
    loris.back()->send("GET /health HTTP/1.1\r\nHost: x\r\nX-Wait: ");
    auto refused = loris.back()->read_response();
    EXPECT_EQ(refused.result_int(), 503) << i;
    EXPECT_FALSE(refused.keep_alive());
    loris.pop_back();
  }
  for (int i = 0; i < 500 && server->open_connections() > 4; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server->open_connections(), 4u);
  EXPECT_EQ(server->idle_connections(), 4u);
  {
    Client health(port);
    health.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(health.read_response().result_int(), 503);
  }
  // The oldest of them finishes: its answer comes, and there is room again.
  loris[0]->send("1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(loris[0]->read_response().body(), "ok\n");
  EXPECT_EQ(loris[0]->read_all(), "");
  for (int i = 0; i < 500 && server->open_connections() > 3; ++i) std::this_thread::sleep_for(2ms);
  Client health(port);
  health.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.read_response().body(), "ok\n");
  loris[3]->send("3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(loris[3]->read_response().body(), "ok\n");
}

// Sockets that have sent nothing make room for a newcomer, the one waiting
// longest first, but only once it has had its grace to send; until then the
// newcomer is the one refused. Either way the refused client, which sends its
// request late, reads a 503 instead of finding the connection gone.
TEST_F(ServerFixture, WaitingConnectionsMakeRoomOnlyAfterTheirGrace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool oldest_refused;
  };
  const Case cases[] = {
      {"grace over: the oldest silent socket goes", 0ms, true},
      {"within its grace: the newcomer is refused", 3600s, false},
  };
  for (const auto& c : cases) {
    ServerLimits limits;
    limits.max_idle_connections = 2;
    limits.waiting_grace = c.grace;
    auto [own, at, done] = start_own(limits);
    Client oldest(at);
    Client middle(at);
    for (int i = 0; i < 500 && own->idle_connections() < 2; ++i) std::this_thread::sleep_for(2ms);
    Client newcomer(at);
    Client& refused = c.oldest_refused ? oldest : newcomer;
    Client& kept = c.oldest_refused ? newcomer : oldest;
    // The refused one learns it as soon as it sends.
    std::this_thread::sleep_for(100ms);  // a client that pauses before sending; nothing waits on it
    refused.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = refused.read_response();
    EXPECT_EQ(answer.result_int(), 503) << c.name;
    EXPECT_FALSE(answer.keep_alive()) << c.name;
    kept.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(kept.read_response().body(), "ok\n") << c.name;
    middle.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(middle.read_response().body(), "ok\n") << c.name;
    own->stop(HttpServer::StopMode::immediate);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
}

// One client address holds a bounded number of HTTP connections, and a server
// a bounded number in all; past either, a newcomer is answered 503. Loopback is
// counted here because a proxy elsewhere is the trusted one.
TEST_F(ServerFixture, ConnectionsPerAddressAndInAllAreBounded) {
  struct Case {
    const char* name;
    std::size_t per_address;
    std::size_t total;
    const char* trusted;
    int held;          // connections that stay open
    bool newcomer_ok;  // the next one from the same address
  };
  const Case cases[] = {
      {"per address", 3, 0, "192.0.2.1", 3, false},
      {"per address, room left", 4, 0, "192.0.2.1", 3, true},
      {"loopback not counted while no proxy is trusted", 3, 0, nullptr, 3, true},
      {"the trusted proxy itself is not counted", 3, 0, "127.0.0.1", 3, true},
      {"in all", 0, 3, nullptr, 3, false},
  };
  for (const auto& c : cases) {
    ServerLimits limits;
    limits.max_connections_per_address = c.per_address;
    limits.max_connections = c.total;
    if (c.trusted) limits.trusted_proxies = *limits::parse_trusted_proxies(c.trusted);
    auto [own, at, done] = start_own(limits);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < c.held; ++i) {
      held.push_back(std::make_unique<Client>(at));
      held.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(held.back()->read_response().result_int(), 200) << c.name;  // kept alive
    }
    {
      Client newcomer(at);
      newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(newcomer.read_response().result_int(), c.newcomer_ok ? 200 : 503) << c.name;
    }
    // A slot comes back when its connection ends.
    held.pop_back();
    for (int i = 0; i < 500 && own->open_connections() > held.size(); ++i) std::this_thread::sleep_for(2ms);
    Client later(at);
    later.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(later.read_response().result_int(), 200) << c.name;
    own->stop(HttpServer::StopMode::immediate);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
}

// Only connections without an exchange in hand are idle: one whose handler is at
// work is never closed for the bound, and keep-alive waits between requests count.
TEST_F(ServerFixture, ConnectionAtWorkIsNotClosedForTheIdleBound) {
  ServerLimits limits;
  limits.max_idle_connections = 1;
  limits.waiting_grace = 0ms;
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

// A graceful stop waits for a request in progress only up to its deadline: a
// body trickled a byte at a time does not hold the stop for the request time-out.
TEST_F(ServerFixture, GracefulStopCutsWhatIsLeftAtItsDeadline) {
  ServerLimits limits;
  limits.stop_deadline = 300ms;
  start(limits);
  Client trickle(port);
  trickle.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\na");
  for (int i = 0; i < 500 && server->open_connections() < 1; ++i) std::this_thread::sleep_for(2ms);
  const auto began = std::chrono::steady_clock::now();
  server->stop();
  trickle.send("b");
  EXPECT_TRUE(served_within(5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(trickle.read_all(), "");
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

// Past its handshakes per second, an address's connections are closed before any
// key exchange; the next second it is served again.
TEST_F(ServerFixture, TlsHandshakesPerAddressAreBoundedPerSecond) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  use_test_certificate(tls);
  ServerLimits limits;
  limits.tls_handshakes_per_address = 3;
  limits.trusted_proxies = *limits::parse_trusted_proxies("192.0.2.1");  // so loopback counts
  start(limits, &tls);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.set_verify_mode(asio::ssl::verify_none);
  const auto handshake = [&] {
    asio::io_context cio;
    asio::ssl::stream<tcp::socket> s(cio, client_ctx);
    s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
  };
  const auto began = std::chrono::steady_clock::now();
  int done = 0;
  for (int i = 0; i < 6; ++i) done += handshake() ? 1 : 0;
  // All six fall within one window unless the machine stalled for a second.
  if (std::chrono::steady_clock::now() - began < 1s) {
    EXPECT_EQ(done, 3);
  }
  std::this_thread::sleep_for(1100ms);  // the next window; nothing else waits on it
  EXPECT_TRUE(handshake());
}

TEST_F(ServerFixture, TlsHandshakesInWaitingCountAsIdle) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  use_test_certificate(tls);
  ServerLimits limits;
  limits.max_idle_connections = 2;
  limits.waiting_grace = 0ms;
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
