// /status and the /control checks and actions on a neutral request.
#include "lan/host_control.hpp"

#include <gtest/gtest.h>

namespace qv::lan {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOrigin = "http://127.0.0.1:8081";

struct HostControlTest : ::testing::Test {
  std::shared_ptr<app::AppState> app = std::make_shared<app::AppState>(std::vector<std::string>{});
  OnboardingState state;
  HostControlTest() {
    state.host_token = std::string(kToken);
    state.local_origin = std::string(kOrigin);
    state.app = app;
  }
  static ControlRequest good(std::string_view body) {
    ControlRequest r;
    r.peer_is_loopback = true;
    r.content_type = "application/json";
    r.origin = kOrigin;
    r.host_token = kToken;
    r.body = body;
    return r;
  }
  // Seats `players` connected players in a new room; returns their connections.
  std::vector<ConnHandle> add_room(const std::string& code, int players) {
    std::vector<ConnHandle> conns;
    lobby::Room room;
    for (int i = 1; i <= players; ++i) {
      conns.push_back(make_connection());
      lobby::PlayerRecord p;
      p.owner = conns.back();
      room.players.emplace(static_cast<std::uint16_t>(i), std::move(p));
    }
    app->relay.rooms.insert(code, std::move(room));
    return conns;
  }
};

TEST_F(HostControlTest, StatusBody) {
  EXPECT_EQ(status_json(*app), R"({"connections":0,"rooms":0,"running":true,"windows":false})");
  add_room("a", 1);
  app->accepting = false;
  ASSERT_TRUE(app->connections.try_acquire());
  EXPECT_EQ(status_json(*app), R"({"connections":1,"rooms":1,"running":false,"windows":false})");
}

TEST_F(HostControlTest, BodyRulesComeBeforeEveryCallerCheck) {
  const std::string big(5000, ' ');
  struct Case { const char* what; std::optional<std::string_view> type; std::string body; int status; };
  const Case cases[] = {
      {"no content type", std::nullopt, R"({"action":"start"})", 415},
      {"text content type", "text/plain", R"({"action":"start"})", 415},
      {"too large", "application/json", "{\"action\":\"start\"}" + big, 413},
      {"malformed", "application/json", R"({"action":)", 400},
      {"empty", "application/json", "", 400},
      {"array", "application/json", R"(["start"])", 422},
      {"no action", "application/json", R"({})", 422},
      {"number action", "application/json", R"({"action":1})", 422},
      {"extra member", "application/json", R"({"action":"start","x":1})", 422},
  };
  for (const auto& c : cases) {
    auto r = good(c.body);
    r.content_type = c.type;
    // Every caller check would fail too: the body decides first.
    r.peer_is_loopback = false;
    r.origin.reset();
    r.host_token.reset();
    auto result = check_control_request(r, state);
    ASSERT_TRUE(std::holds_alternative<Reply>(result)) << c.what;
    EXPECT_EQ(std::get<Reply>(result).status, c.status) << c.what;
    EXPECT_FALSE(std::get<Reply>(result).body.empty()) << c.what;
  }
}

TEST_F(HostControlTest, CallerChecks) {
  struct Case { const char* what; void (*change)(ControlRequest&); };
  static std::string off_by_one = [] { std::string t(kToken); t.back() = '0'; return t; }();
  const Case cases[] = {
      {"remote peer", [](ControlRequest& r) { r.peer_is_loopback = false; }},
      {"no origin", [](ControlRequest& r) { r.origin.reset(); }},
      {"localhost origin", [](ControlRequest& r) { r.origin = "http://localhost:8081"; }},
      {"origin with slash", [](ControlRequest& r) { r.origin = "http://127.0.0.1:8081/"; }},
      {"origin not ascii", [](ControlRequest& r) { r.origin = "http://127.0.0.1:8081\xff"; }},
      {"no token", [](ControlRequest& r) { r.host_token.reset(); }},
      {"token one off", [](ControlRequest& r) { r.host_token = off_by_one; }},
      {"token prefix", [](ControlRequest& r) { r.host_token = kToken.substr(0, 31); }},
      {"token upper case", [](ControlRequest& r) { r.host_token = "0123456789ABCDEF0123456789ABCDEF"; }},
  };
  for (const auto& c : cases) {
    auto r = good(R"({"action":"start"})");
    c.change(r);
    auto result = check_control_request(r, state);
    ASSERT_TRUE(std::holds_alternative<Reply>(result)) << c.what;
    EXPECT_EQ(std::get<Reply>(result).status, 403) << c.what;
    EXPECT_EQ(std::get<Reply>(result).body, "") << c.what;
  }
}

TEST_F(HostControlTest, ActionNames) {
  struct Case { const char* body; std::optional<HostAction> action; };
  const Case cases[] = {
      {R"({"action":"start"})", HostAction::start},
      {R"({"action":"stop"})", HostAction::stop},
      {R"({"action":"trust"})", HostAction::trust},
      {R"({"action":"firewall"})", HostAction::firewall},
      {R"({"action":"Stop"})", std::nullopt},
      {R"({"action":""})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = check_control_request(good(c.body), state);
    if (c.action) {
      ASSERT_TRUE(std::holds_alternative<HostAction>(result)) << c.body;
      EXPECT_EQ(std::get<HostAction>(result), *c.action);
    } else {
      ASSERT_TRUE(std::holds_alternative<Reply>(result)) << c.body;
      EXPECT_EQ(std::get<Reply>(result).status, 400);
      EXPECT_EQ(std::get<Reply>(result).body, "");
    }
  }
  auto r = good(R"({"action":"start"})");
  r.content_type = "application/json; charset=utf-8";
  EXPECT_TRUE(std::holds_alternative<HostAction>(check_control_request(r, state)));
}

TEST_F(HostControlTest, StopClosesEverySeatedPlayerAndEmptiesRoomsAndQueue) {
  auto a = add_room("a", 3);
  auto b = add_room("b", 3);
  auto unseated = make_connection();
  app->relay.quick_queue.push_back(lobby::QuickEntry{"e", "v", "n", {}, {}, unseated});
  auto reply = apply_start_stop(HostAction::stop, *app);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"message":"Games stopped. You can start the relay again here."})");
  EXPECT_FALSE(app->accepting);
  EXPECT_TRUE(app->relay.rooms.empty());
  EXPECT_TRUE(app->relay.quick_queue.empty());
  int closes = 0;
  for (const auto* group : {&a, &b})
    for (const auto& c : *group) {
      // The close takes no place in the queue: it seals it and asks the
      // connection to end once what it holds is written.
      std::vector<Message> out;
      c->take_all(out);
      EXPECT_TRUE(out.empty());
      closes += c->close_requested();
    }
  EXPECT_EQ(closes, 6);
  EXPECT_EQ(unseated->size(), 0u);
  EXPECT_EQ(status_json(*app), R"({"connections":0,"rooms":0,"running":false,"windows":false})");

  reply = apply_start_stop(HostAction::start, *app);
  EXPECT_EQ(reply.body, R"({"message":"Relay started"})");
  EXPECT_TRUE(app->accepting);
}

TEST_F(HostControlTest, WindowsOnlyIntegrationsFailWithFixedTexts) {
  auto trust = run_host_integration(HostAction::trust);
  EXPECT_EQ(trust.status, 400);
  EXPECT_EQ(trust.body,
            R"({"message":"Use your system's certificate trust settings; automatic trust is Windows-only."})");
  auto firewall = run_host_integration(HostAction::firewall);
  EXPECT_EQ(firewall.status, 400);
  EXPECT_EQ(firewall.body, R"({"message":"Configure your host firewall manually; this button is Windows-only."})");
}

TEST(LoopbackPeer, Addresses) {
  EXPECT_TRUE(is_loopback_peer("127.0.0.1"));
  EXPECT_TRUE(is_loopback_peer("127.8.9.10"));
  EXPECT_TRUE(is_loopback_peer("::1"));
  EXPECT_FALSE(is_loopback_peer("192.168.1.2"));
  EXPECT_FALSE(is_loopback_peer("::ffff:192.168.1.2"));
  EXPECT_FALSE(is_loopback_peer("0.0.0.0"));
}

}  // namespace
}  // namespace qv::lan
