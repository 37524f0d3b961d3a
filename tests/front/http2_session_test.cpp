// The HTTP/2 engine in memory against nghttp2's client: routing through the
// shared router, HEAD, limits, concurrent and reset streams, floods and GOAWAY.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "front/http2_session.hpp"
#include "h2_client.hpp"

namespace qv::front {
namespace {

namespace asio = boost::asio;
using test::H2Client;

// Runs the router's coroutine handler to completion on a private io_context; use_future lets the
// Response be read once io.run() returns, and get() rethrows anything the handler threw.
Response route(const Router& router, Request request) {
  asio::io_context io;
  auto result = asio::co_spawn(io, router.handle(std::move(request)), asio::use_future);
  io.run();
  return result.get();
}

// Pairs one Http2Session with an in-memory nghttp2 client; tests change limits and hold before
// calling start() or pump(), since start() builds the session from the limits as they are then.
struct SessionFixture : ::testing::Test {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  Http2Limits limits;
  // Only takes part when a test points limits.process_body_budget at it; otherwise the session is
  // built without a process budget.
  BodyBudget budget{1024 * 1024};  // this test's own share of process memory
  asio::ip::tcp::endpoint peer{asio::ip::make_address("127.0.0.7"), 40123};
  asio::ip::tcp::endpoint local{asio::ip::make_address("127.0.0.1"), 8090};
  // Empty until start(); pump() dereferences it, so every test calls start() first.
  std::unique_ptr<Http2Session> session;
  H2Client client;
  // Filled by pump() while hold is true; a test later answers an entry with
  // respond(entry.stream_id, ...), which is how a handler still at work is simulated.
  std::vector<Http2Session::Exchange> held;  // taken but not yet answered
  bool hold = false;

  // Registers the routes the tests reach: /echo returns the body, /request prints what a handler
  // sees, /hop adds HTTP/1.1 connection headers, and the layer adds X-Frame-Options to every
  // response, including the router's own 404, 405 and 413.
  SessionFixture() {
    router->get("/health", [](const Request&) { return Response::text(200, "ok\n"); });
    router->post("/echo", [](const Request& r) { return Response::text(200, r.body); });
    router->get("/request", [](const Request& r) {
      std::string text = r.method + " " + r.path + "?" + r.query + " from " + r.peer.address().to_string() + ":" +
                         std::to_string(r.peer.port()) + "\n";
      for (const auto& [n, v] : r.headers) text += n + "=" + v + "\n";
      return Response::text(200, text);
    });
    router->get("/hop", [](const Request&) {
      Response res = Response::text(200, "x");
      res.headers.add("Connection", "keep-alive");
      res.headers.add("Transfer-Encoding", "chunked");
      res.headers.add("X-Kept", "1");
      return res;
    });
    router->get("/nothing", [](const Request&) { return Response::empty(204); });
    router->layer([](Response& res) { res.headers.set("X-Frame-Options", "DENY"); });
  }

  void start() { session = std::make_unique<Http2Session>(*router, limits, peer, local); }

  // Moves bytes both ways and answers requests until nothing moves. False when the
  // server ended the connection for a protocol reason.
  bool pump() {
    // Once false it stays false because of the trailing "&& alive", but later rounds still feed
    // bytes so the client can read a GOAWAY.
    bool alive = true;
    // The cap of 100 rounds stops a session and client that keep answering each other from looping
    // forever.
    for (int round = 0; round < 100; ++round) {
      const std::string up = client.output();
      if (!up.empty()) alive = session->receive({reinterpret_cast<const std::uint8_t*>(up.data()), up.size()}) && alive;
      // Requests are answered in the same round they are taken, so their output is collected by
      // the take_output call just below.
      for (auto& exchange : session->take_requests()) {
        if (hold) {
          held.push_back(std::move(exchange));
        } else {
          session->respond(exchange.stream_id, route(*router, std::move(exchange.request)));
        }
      }
      std::string down;
      session->take_output(down);
      if (!down.empty()) {
        // Any frame the nghttp2 client rejects fails the test here, which is how malformed
        // responses are caught.
        EXPECT_TRUE(client.input(down));
      }
      // Ends only when neither side produced bytes in the same round; a round that produced a
      // response still has non-empty down, so one more round runs.
      if (up.empty() && down.empty()) break;
    }
    return alive;
  }
};

// Each case states the expected status, body, content-length, Allow header and count of DATA
// frames; an empty string means the header is absent, as for 204.
TEST_F(SessionFixture, RoutesLikeHttp11WithLayersHeadAnd404And405) {
  start();
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body, length, allow;
    int data_frames;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "ok\n", "3", "", 1},
      {"HEAD", "/health", 200, "", "3", "", 0},  // the length a GET gets, no DATA
      {"POST", "/health", 405, "", "0", "GET, HEAD", 0},
      {"GET", "/missing", 404, "", "0", "", 0},
      {"HEAD", "/missing", 404, "", "0", "", 0},
      {"GET", "/nothing", 204, "", "", "", 0},
  };
  std::vector<std::int32_t> ids;
  // All six requests are queued before a single pump, so they reach the session as concurrent
  // streams on one connection.
  for (const auto& c : cases) ids.push_back(client.request(c.method, c.path));
  ASSERT_TRUE(pump());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& r = client.response(ids[i]);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.data_frames, c.data_frames);
    // A missing header is read as "" so the table can state absence, e.g. /nothing with 204
    // expects no content-length at all.
    EXPECT_EQ(r.headers.count("content-length") ? r.headers.at("content-length") : "", c.length);
    EXPECT_EQ(r.headers.count("allow") ? r.headers.at("allow") : "", c.allow);
    EXPECT_EQ(r.headers.at("x-frame-options"), "DENY");  // layers reach 404 and 405 too
  }
  // The content type comes from Response::text, which the /health route uses.
  EXPECT_EQ(client.response(ids[0]).headers.at("content-type"), "text/plain; charset=utf-8");
}

TEST_F(SessionFixture, HandlersSeeTheRequestAsOverHttp11) {
  start();
  // The two cookie fields are sent separately; the handler is expected to see them joined with ";
  // " into one cookie header, as an HTTP/1.1 request would carry them.
  const auto id = client.request("GET", "/request?a=1&b=2",
                                 {{"cookie", "one=1"}, {"x-custom", "Value"}, {"cookie", "two=2"}});
  ASSERT_TRUE(pump());
  const auto& body = client.response(id).body;
  EXPECT_NE(body.find("GET /request?a=1&b=2 from 127.0.0.7:40123\n"), std::string::npos) << body;
  EXPECT_NE(body.find("host=relay.test\n"), std::string::npos) << body;  // from :authority
  EXPECT_NE(body.find("cookie=one=1; two=2\n"), std::string::npos) << body;
  EXPECT_NE(body.find("x-custom=Value\n"), std::string::npos) << body;
  // Pseudo-header fields such as :method must not appear among the headers a handler sees.
  EXPECT_EQ(body.find(":method"), std::string::npos) << body;
}

TEST_F(SessionFixture, ConnectionHeadersOfHttp11NeverReachTheClient) {
  start();
  const auto id = client.request("GET", "/hop");
  // pump() would fail inside client.input if a connection-specific field reached the client, so
  // this assertion also covers the stripping.
  ASSERT_TRUE(pump());  // a client would reject a connection-specific field as malformed
  const auto& r = client.response(id);
  EXPECT_EQ(r.status(), 200u);
  EXPECT_EQ(r.headers.count("connection"), 0u);
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r.headers.at("x-kept"), "1");
}

TEST_F(SessionFixture, BodyWithinTheLimitReachesTheHandler) {
  // Exactly ten bytes against a limit of ten: the bound is inclusive.
  limits.body_limit = 10;
  start();
  const auto id = client.request("POST", "/echo", {}, std::string("0123456789"));
  ASSERT_TRUE(pump());
  EXPECT_EQ(client.response(id).status(), 200u);
  EXPECT_EQ(client.response(id).body, "0123456789");
}

TEST_F(SessionFixture, BodyOverTheLimitGets413WithTheLayers) {
  // Eleven bytes, one over the limit, both with a content-length and without one, so the session
  // must catch the overflow while counting DATA as well as from the declared length.
  limits.body_limit = 10;
  start();
  // Declared too long, and too long without a declared length.
  const auto declared = client.request("POST", "/echo", {{"content-length", "11"}}, std::string("01234567890"));
  const auto streamed = client.request("POST", "/echo", {}, std::string(11, 'x'));
  ASSERT_TRUE(pump());
  for (auto id : {declared, streamed}) {
    const auto& r = client.response(id);
    EXPECT_EQ(r.status(), 413u);
    EXPECT_EQ(r.body, "Request body too large\n");
    EXPECT_EQ(r.headers.at("x-frame-options"), "DENY");
  }
  // Zero shows both requests were answered by the session itself and never handed out by
  // take_requests.
  EXPECT_EQ(session->running_handlers(), 0u);  // no handler saw them
}

TEST_F(SessionFixture, RefusedBodyStillBeingSentEndsTheStreamWithNoError) {
  limits.body_limit = 10;
  start();
  // The client declares a huge body: the answer comes at once; a small rest of
  // the body is dropped quietly, a large one ends in RST_STREAM NO_ERROR.
  const auto small = client.request("POST", "/echo", {{"content-length", "1000000"}}, std::string(1000, 'a'), false);
  const auto large =
      client.request("POST", "/echo", {{"content-length", "1000000"}}, std::string(400 * 1024, 'a'), false);
  ASSERT_TRUE(pump());
  for (auto id : {small, large}) {
    EXPECT_EQ(client.response(id).status(), 413u);
    EXPECT_TRUE(client.response(id).complete);
  }
  // The stream with 1000 bytes sent stays known to the client, while the one with 400 KiB sent was
  // reset and is gone.
  EXPECT_NE(nghttp2_session_find_stream(client.native(), small), nullptr);  // the client may finish it
  EXPECT_EQ(nghttp2_session_find_stream(client.native(), large), nullptr);  // closed on both sides
  // Only the small stream is still open on the server, waiting for the client to finish it.
  EXPECT_EQ(session->open_streams(), 1u);
}

// Memory follows the bytes that arrive, never the length a client declares, and
// stays counted until the handler has answered.
TEST_F(SessionFixture, BodyBytesAreCountedAsTheyArriveUntilAnswered) {
  limits.process_body_budget = &budget;
  start();
  hold = true;
  // Only 1000 of the declared 1000000 bytes are sent and the stream stays open, so this request
  // never completes and no handler receives it.
  const auto partial =
      client.request("POST", "/echo", {{"content-length", "1000000"}}, std::string(1000, 'a'), false);
  const auto whole = client.request("POST", "/echo", {}, std::string(300, 'b'));
  ASSERT_TRUE(pump());
  // 1000 bytes of the partial body plus 300 of the whole one; the declared length is not counted.
  EXPECT_EQ(session->held_body_bytes(), 1300u);
  EXPECT_EQ(budget.in_use(), 1300u);
  // Only the complete request reached take_requests; the partial one is still receiving.
  ASSERT_EQ(held.size(), 1u);
  session->respond(held[0].stream_id, route(*router, std::move(held[0].request)));
  ASSERT_TRUE(pump());
  EXPECT_EQ(client.response(whole).body, std::string(300, 'b'));
  // Answering the complete request gives back its 300 bytes; the partial stream's 1000 stay
  // counted until the reset below.
  EXPECT_EQ(session->held_body_bytes(), 1000u);
  client.reset(partial);
  ASSERT_TRUE(pump());
  EXPECT_EQ(session->held_body_bytes(), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

// With a per-request limit of 100 and a connection bound of 150, one held body of 100 leaves room
// for 50, so a second body of 100 (total 200) is refused.
TEST_F(SessionFixture, BodiesBeyondTheConnectionBoundAreRefusedBeforeAnyHandler) {
  limits.process_body_budget = &budget;
  limits.body_limit = 100;
  limits.connection_body_limit = 150;
  start();
  hold = true;
  const auto first = client.request("POST", "/echo", {}, std::string(100, 'a'));
  ASSERT_TRUE(pump());
  const auto second = client.request("POST", "/echo", {}, std::string(100, 'b'));
  ASSERT_TRUE(pump());
  ASSERT_EQ(held.size(), 1u);  // only the first reached a handler
  EXPECT_EQ(held[0].stream_id, first);
  // Refusal is a RST_STREAM with REFUSED_STREAM rather than a 413, since the request itself was
  // within its limit.
  EXPECT_EQ(client.response(second).reset, std::optional<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(session->held_body_bytes(), 100u);
  EXPECT_EQ(budget.in_use(), 100u);
  // Once the first is answered there is room again.
  session->respond(held[0].stream_id, route(*router, std::move(held[0].request)));
  hold = false;
  const auto third = client.request("POST", "/echo", {}, std::string(100, 'c'));
  ASSERT_TRUE(pump());
  EXPECT_EQ(client.response(third).body, std::string(100, 'c'));
  // The third request was answered in the same pump because hold was cleared, so nothing is left
  // in the budget.
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST_F(SessionFixture, BodiesBeyondTheProcessBoundAreRefusedOnEveryConnection) {
  // One budget of 150 shared by both sessions: the first holds 100, so 100 more on the other
  // connection would reach 200.
  BodyBudget shared(150);
  limits.process_body_budget = &shared;
  start();
  hold = true;
  client.request("POST", "/echo", {}, std::string(100, 'a'));
  ASSERT_TRUE(pump());
  ASSERT_EQ(held.size(), 1u);

  // Another connection of the same process finds the budget spent.
  auto other = std::make_unique<Http2Session>(*router, limits, peer, local);
  H2Client other_client;
  const auto refused = other_client.request("POST", "/echo", {}, std::string(100, 'b'));
  const auto small = other_client.request("GET", "/health");
  // A fixed ten rounds replaces pump(), which only drives the fixture's own session and client.
  for (int round = 0; round < 10; ++round) {
    const std::string up = other_client.output();
    other->receive({reinterpret_cast<const std::uint8_t*>(up.data()), up.size()});
    for (auto& exchange : other->take_requests())
      other->respond(exchange.stream_id, route(*router, std::move(exchange.request)));
    std::string down;
    other->take_output(down);
    other_client.input(down);
  }
  EXPECT_EQ(other_client.response(refused).reset, std::optional<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(other_client.response(small).status(), 200u);  // requests without a body go on
  // The refused body was never counted; only the first connection's held 100 remains.
  EXPECT_EQ(shared.in_use(), 100u);

  // A connection that ends gives back what its handlers still held.
  other.reset();
  session.reset();
  // Destroying the sessions, while held still has its entry unanswered, must return the counted
  // bytes.
  EXPECT_EQ(shared.in_use(), 0u);
}

TEST_F(SessionFixture, HeaderListOverTheLimitGets431AndIsAdvertised) {
  // A request of 500 bytes of field value fits under 1024 and one of 1100 does not.
  limits.header_list_limit = 1024;
  start();
  const auto small = client.request("GET", "/health", {{"x-fill", std::string(500, 'a')}});
  const auto large = client.request("GET", "/health", {{"x-fill", std::string(1100, 'a')}});
  ASSERT_TRUE(pump());
  EXPECT_EQ(client.response(small).status(), 200u);
  EXPECT_EQ(client.response(large).status(), 431u);
  EXPECT_EQ(client.response(large).body, "Request header fields too large\n");
  // The limit is advertised in SETTINGS; with the other limits at their defaults the client also
  // sees 100 concurrent streams.
  EXPECT_EQ(client.server_max_header_list(), 1024u);
  EXPECT_EQ(client.server_max_streams(), 100u);
}

TEST_F(SessionFixture, ConcurrentStreamsAreAnsweredInAnyOrder) {
  start();
  hold = true;
  const auto first = client.request("GET", "/health");
  const auto second = client.request("GET", "/missing");
  ASSERT_TRUE(pump());
  ASSERT_EQ(held.size(), 2u);
  // Both streams have handlers at work at once; neither blocks the other.
  EXPECT_EQ(session->running_handlers(), 2u);
  // The later stream is answered first; the earlier one still completes.
  session->respond(held[1].stream_id, route(*router, std::move(held[1].request)));
  ASSERT_TRUE(pump());
  EXPECT_TRUE(client.response(second).complete);
  EXPECT_FALSE(client.response(first).complete);
  session->respond(held[0].stream_id, route(*router, std::move(held[0].request)));
  ASSERT_TRUE(pump());
  EXPECT_EQ(client.response(first).status(), 200u);
  EXPECT_EQ(session->running_handlers(), 0u);
}

TEST_F(SessionFixture, AnswerToAStreamResetMeanwhileIsDropped) {
  start();
  hold = true;
  const auto id = client.request("GET", "/health");
  ASSERT_TRUE(pump());
  ASSERT_EQ(held.size(), 1u);
  // The client cancels the stream while its handler is still holding it.
  client.reset(id);
  ASSERT_TRUE(pump());
  EXPECT_EQ(session->open_streams(), 0u);
  // Answering a stream that no longer exists must still free its handler slot, which
  // running_handlers checks just after.
  session->respond(held[0].stream_id, Response::text(200, "late"));
  EXPECT_EQ(session->running_handlers(), 0u);
  ASSERT_TRUE(pump());
  // Nothing of the late "late" body reached the client.
  EXPECT_TRUE(client.response(id).body.empty());
}

TEST_F(SessionFixture, StreamsBeyondTheRunningHandlerCapAreRefused) {
  // With a cap of two running handlers and hold on, the third of three simultaneous requests finds
  // no slot.
  limits.max_running_handlers = 2;
  start();
  hold = true;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client.request("GET", "/health"));
  ASSERT_TRUE(pump());
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(client.response(ids[2]).reset, std::optional<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
}

TEST_F(SessionFixture, RapidResetFloodEndsTheConnection) {
  // A burst of 20 resets and a refill of 1 per unit lets a short burst through but not 60 in quick
  // succession.
  limits.reset_burst = 20;
  limits.reset_rate = 1;
  start();
  hold = true;
  // Each request is on the wire before its reset, as in the attack.
  for (int i = 0; i < 60 && !client.goaway(); ++i) {
    const auto id = client.request("GET", "/health");
    // Pumping between request and reset puts the HEADERS on the wire first, so each reset cancels
    // a stream the session has already seen.
    pump();
    client.reset(id);
    pump();
  }
  ASSERT_TRUE(client.goaway().has_value());
  EXPECT_NE(client.goaway()->second, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(session->finished());
  // Fewer than 60 held exchanges shows the connection ended before every request was taken.
  EXPECT_LT(held.size(), 60u);
}

TEST_F(SessionFixture, GracefulStopAnswersStreamsAlreadyOpenAndRefusesLaterOnes) {
  start();
  hold = true;
  const auto open = client.request("GET", "/health");
  ASSERT_TRUE(pump());
  // First a GOAWAY carrying 2^31-1, the largest stream identifier, with a PING; streams stay
  // accepted until the final goaway() below.
  session->announce_shutdown();
  ASSERT_TRUE(pump());  // the client answers the PING
  EXPECT_TRUE(session->stop_acknowledged());
  // The notice names the largest stream identifier, so no stream is refused yet.
  EXPECT_EQ(client.goaway()->first, (1u << 31) - 1);  // the notice: nothing refused yet
  session->goaway();
  ASSERT_TRUE(pump());
  // The final GOAWAY names the last stream the session will answer, here the open one.
  EXPECT_EQ(client.goaway()->first, open);
  EXPECT_EQ(client.goaway()->second, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_FALSE(session->finished());  // the open stream is still owed its answer
  session->respond(held[0].stream_id, route(*router, std::move(held[0].request)));
  ASSERT_TRUE(pump());
  EXPECT_EQ(client.response(open).status(), 200u);
  EXPECT_TRUE(session->finished());
}

TEST_F(SessionFixture, ClientThatSendsNoPrefaceIsClosedWithoutAnswer) {
  start();
  const std::string http11 = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // An HTTP/1.1 request where the connection preface is expected makes receive report failure.
  EXPECT_FALSE(session->receive({reinterpret_cast<const std::uint8_t*>(http11.data()), http11.size()}));
  EXPECT_TRUE(session->must_close_now());
  std::string out;
  // take_output returns false, nothing is written for the client, and must_close_now asks for the
  // socket to be dropped at once.
  EXPECT_FALSE(session->take_output(out));
}

TEST_F(SessionFixture, ProtocolErrorGetsGoaway) {
  start();
  // The first pump exchanges preface and SETTINGS, so the bad frame arrives on an established
  // connection.
  ASSERT_TRUE(pump());
  // A DATA frame on stream 0 is a connection error.
  const std::string bad("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10);
  session->receive({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()});
  std::string out;
  session->take_output(out);
  // The result of client.input is ignored; only the GOAWAY it records is checked.
  ASSERT_TRUE(client.input(out) || true);
  ASSERT_TRUE(client.goaway().has_value());
  EXPECT_EQ(client.goaway()->second, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_TRUE(session->finished());
}

}  // namespace
}  // namespace qv::front

namespace qv::front {
namespace {

// A request body trickled in keeps the connection moving but not its own stream:
// past its deadline, counted from its HEADERS, the stream is reset and its bytes
// given back, whatever arrived meanwhile; complete requests are never cut.
TEST_F(SessionFixture, RequestStillArrivingAtItsDeadlineIsReset) {
  limits.process_body_budget = &budget;
  start();
  // Taken before the request is sent, so HEADERS arrive at or after it: at began+29s the stream is
  // under 29s old, and at began+31s it is over 30s as long as the test itself takes under a
  // second.
  const auto began = std::chrono::steady_clock::now();
  const auto trickle = client.request("POST", "/echo", {}, std::string("ab"), false);
  // Set after the trickled request is queued but before any pump, so it also holds the /health
  // request.
  hold = true;
  const auto answered_later = client.request("GET", "/health");
  ASSERT_TRUE(pump());
  EXPECT_EQ(session->held_body_bytes(), 2u);
  EXPECT_EQ(session->receiving_streams(), 1u);

  using namespace std::chrono_literals;
  // cut_overdue takes the current time and the deadline as arguments, returns how many streams it
  // cut, and lets the test move time forward without sleeping.
  EXPECT_EQ(session->cut_overdue(began + 29s, 30s), 0u);
  EXPECT_EQ(session->cut_overdue(began + 31s, 30s), 1u);
  // A stream already cut is not counted again.
  EXPECT_EQ(session->cut_overdue(began + 32s, 30s), 0u);  // once
  ASSERT_TRUE(pump());
  // The overdue stream is reset with CANCEL, and its 2 bytes go back to both counters.
  EXPECT_EQ(client.response(trickle).reset, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(session->held_body_bytes(), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(session->receiving_streams(), 0u);

  // The request whose handler is still at work is answered as usual.
  ASSERT_EQ(held.size(), 1u);
  // A plain Response is enough here; the routing was already shown in other tests.
  session->respond(held[0].stream_id, Response::text(200, "ok\n"));
  ASSERT_TRUE(pump());
  EXPECT_EQ(client.response(answered_later).body, "ok\n");
  EXPECT_FALSE(client.response(answered_later).reset.has_value());
}

}  // namespace
}  // namespace qv::front
