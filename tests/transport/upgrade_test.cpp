// The handshake checks of an upgrade request and the bare refusals.
#include "transport/upgrade.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

namespace qv::transport {
namespace {

namespace http = boost::beast::http;

// A valid upgrade request: a GET of /rooms over HTTP/1.1 with Host, Upgrade and Connection tokens,
// a key and version 13; each case changes one thing.
UpgradeRequest handshake() {
  UpgradeRequest req{http::verb::get, "/rooms", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

TEST(Handshake, MalformedRequestsAreRefusedBeforeAnyOtherCheck) {
  struct Case { const char* name; void (*change)(UpgradeRequest&); HandshakeProblem problem; };
  // Only version 8 yields bad_version; every other defect is malformed, and a key one character
  // too long is refused as well.
  const Case kCases[] = {
      {"valid", [](UpgradeRequest&) {}, HandshakeProblem::none},
      {"token list, any case", [](UpgradeRequest& r) { r.set(http::field::connection, "keep-alive, UPGRADE"); },
       HandshakeProblem::none},
      {"POST", [](UpgradeRequest& r) { r.method(http::verb::post); }, HandshakeProblem::malformed},
      {"HTTP/1.0", [](UpgradeRequest& r) { r.version(10); }, HandshakeProblem::malformed},
      {"no host", [](UpgradeRequest& r) { r.erase(http::field::host); }, HandshakeProblem::malformed},
      {"no upgrade token", [](UpgradeRequest& r) { r.set(http::field::connection, "keep-alive"); },
       HandshakeProblem::malformed},
      {"upgrade to something else", [](UpgradeRequest& r) { r.set(http::field::upgrade, "h2c"); },
       HandshakeProblem::malformed},
      {"no key", [](UpgradeRequest& r) { r.erase(http::field::sec_websocket_key); }, HandshakeProblem::malformed},
      {"key too long",
       [](UpgradeRequest& r) { r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==A"); },
       HandshakeProblem::malformed},
      {"no version", [](UpgradeRequest& r) { r.erase(http::field::sec_websocket_version); },
       HandshakeProblem::malformed},
      {"version 8", [](UpgradeRequest& r) { r.set(http::field::sec_websocket_version, "8"); },
       HandshakeProblem::bad_version},
  };
  // Each case starts from a fresh request, so changes never build up across cases.
  for (const auto& c : kCases) {
    auto req = handshake();
    c.change(req);
    EXPECT_EQ(handshake_problem(req), c.problem) << c.name;
  }
}

TEST(Handshake, RefusalsAreEmptyAndEndTheConnection) {
  auto req = handshake();
  // A refusal carries a Content-Length of 0 and no keep-alive, so the connection ends after it.
  auto res = refusal(http::status::forbidden, req);
  EXPECT_EQ(res.result(), http::status::forbidden);
  EXPECT_EQ(res[http::field::content_length], "0");
  EXPECT_FALSE(res.keep_alive());

  // A bad version gets 426 naming version 13, while a malformed request gets a plain 400.
  auto version = handshake_refusal(HandshakeProblem::bad_version, req);
  EXPECT_EQ(version.result(), http::status::upgrade_required);
  EXPECT_EQ(version[http::field::sec_websocket_version], "13");
  EXPECT_EQ(handshake_refusal(HandshakeProblem::malformed, req).result(), http::status::bad_request);
}

TEST(Handshake, OriginIsTheFirstHeader) {
  auto req = handshake();
  // With no Origin header the result is empty; with two, only the first counts.
  EXPECT_FALSE(request_origin(req));
  req.insert(http::field::origin, "http://test.invalid");
  req.insert(http::field::origin, "http://other.invalid");
  EXPECT_EQ(request_origin(req), "http://test.invalid");
}

}  // namespace
}  // namespace qv::transport
