#pragma once
// An HttpServer on a loopback port in process, serving a router of test routes on
// two threads, for the HTTP/1.1 and HTTP/2 server tests.
//
//   TEST_F(ServerFixture, Something) {
//     ServerLimits limits;  limits.idle = 200ms;
//     start(limits);                     // or start(limits, &tls_context)
//     ... connect to `port` ...
//     served_within(5s)                  // serve() has returned
//   }
//
// Routes: GET /health ("ok\n"), GET /peer (the client's address and port),
// POST /echo (the body), GET /slow (waits for `gate`), GET /throw (500), and the
// upgrade route /ws, which counts its hand-overs in `upgrades` and lets go at once.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "front/http_server.hpp"

namespace qv::test {

using front::HttpServer;
using front::Request;
using front::Response;
using front::Router;
using front::ServerLimits;
using front::UpgradeHandler;
using front::UpgradeRequest;

// A handler that tells the test it has started and then waits for its release.
struct Gate {
  std::promise<void> entered;
  std::atomic<bool> open{false};
};

inline boost::asio::awaitable<Response> wait_for(std::shared_ptr<Gate> gate) {
  using namespace std::chrono_literals;
  gate->entered.set_value();
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(executor);
  while (!gate->open) {
    t.expires_after(5ms);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  co_return Response::text(200, "released");
}

// A throw-away self-signed certificate for 127.0.0.1.
inline void use_test_certificate(boost::asio::ssl::context& ctx) {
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

struct ServerFixture : ::testing::Test {
  boost::asio::io_context io{2};
  std::vector<std::thread> threads;
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<HttpServer> server;
  std::future<void> served;
  std::uint16_t port = 0;
  std::atomic<int> upgrades{0};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};

  ServerFixture() {
    router->get("/health", [](const Request&) { return Response::text(200, "ok\n"); });
    router->get("/peer", [](const Request& r) {
      return Response::text(200, r.peer.address().to_string() + " " + std::to_string(r.peer.port()));
    });
    router->post("/echo", [](const Request& r) { return Response::text(200, r.body); });
    router->get("/slow", [g = gate](Request) { return wait_for(g); });
    router->get("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
    router->upgrade("/ws", UpgradeHandler{
                               [this](boost::beast::tcp_stream, UpgradeRequest, boost::beast::flat_buffer)
                                   -> boost::asio::awaitable<void> {
                                 ++upgrades;
                                 co_return;
                               },
                               nullptr});
  }

  void start(ServerLimits limits = {}, boost::asio::ssl::context* tls = nullptr) {
    using boost::asio::ip::tcp;
    server = HttpServer::create(io.get_executor(), router, limits);
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    if (tls) {
      served = boost::asio::co_spawn(io, server->serve_tls(std::move(acceptor), *tls), boost::asio::use_future);
    } else {
      served = boost::asio::co_spawn(io, server->serve(std::move(acceptor)), boost::asio::use_future);
    }
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  // A server of its own for one row of a table of limits, on the fixture's loop
  // (whose threads start with the first); the row stops it.
  struct OwnServer {
    std::shared_ptr<HttpServer> server;
    std::uint16_t port = 0;
    std::future<void> done;
  };
  OwnServer start_own(ServerLimits limits) {
    using boost::asio::ip::tcp;
    OwnServer own;
    own.server = HttpServer::create(io.get_executor(), router, limits);
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    own.port = acceptor.local_endpoint().port();
    own.done = boost::asio::co_spawn(io, own.server->serve(std::move(acceptor)), boost::asio::use_future);
    if (threads.empty()) {
      for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    return own;
  }

  ~ServerFixture() override {
    if (server) server->stop(HttpServer::StopMode::immediate);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  bool served_within(std::chrono::milliseconds d) { return served.wait_for(d) == std::future_status::ready; }
};

}  // namespace qv::test
