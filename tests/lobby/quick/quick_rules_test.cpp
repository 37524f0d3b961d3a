// The pure rules of quick matchmaking: request validity, compatible options, the
// joining name and the automatic settings.
#include <gtest/gtest.h>

#include "quick_fixture.hpp"

namespace qv::lobby {
namespace {

using qv::testing::QuickFixture;
using F = QuickFixture;

// Each case starts from a fresh base request and applies a single change, so each row tests one
// rule against an otherwise valid request. The rows check boundaries in pairs: a 32-digit visitor
// passes and 31 fails, an 11-byte name passes and 12 fails, 32 maps pass and 33 fail, and a
// 24-byte map id passes while 25 fails.
TEST(QuickRequest, ValidityTable) {
  // The lambda builds a new request on every call, so one case's change cannot leak into the next.
  auto base = [] { return F::request(1, "Commander", {F::map("SCM01EA", 1)}); };
  struct Case {
    const char* label;
    // The generic lambdas in the table take `auto&`, which deduces to `QuickQueue&` when they are
    // stored in this std::function.
    std::function<void(wire::cmd::QuickQueue&)> change;
    bool valid;
  };
  // Case matters differently per field: the visitor accepts upper-case hex, but an upper-case
  // engine or map hash is refused. The game names must be exactly "td" and "ra": "TD" counts as
  // unknown. A name made only of spaces, or one with non-ASCII bytes, is refused. An empty map id
  // is accepted, but a dash in one is not.
  const Case cases[] = {
      {"usual request", [](auto&) {}, true},
      {"ra then td", [](auto& q) { std::swap(q.games[0], q.games[1]); }, true},
      {"upper-case visitor", [](auto& q) { q.visitor = "ABCDEF0123456789ABCDEF0123456789"; }, true},
      {"visitor of 31 digits", [](auto& q) { q.visitor.pop_back(); }, false},
      {"visitor with a g", [](auto& q) { q.visitor[5] = 'g'; }, false},
      {"one option", [](auto& q) { q.games.pop_back(); }, false},
      {"three options", [](auto& q) { q.games.push_back(q.games[0]); }, false},
      {"two ra options", [](auto& q) { q.games[0].game = "ra"; }, false},
      {"a ts option", [](auto& q) { q.games[0].game = "ts"; }, false},
      {"unknown game", [](auto& q) { q.games[0].game = "TD"; }, false},
      {"upper-case engine", [](auto& q) { q.games[1].engine = std::string(64, 'E'); }, false},
      {"short data id", [](auto& q) { q.games[0].data.pop_back(); }, false},
      {"name of 11 bytes", [](auto& q) { q.name = "Commander11"; }, true},
      {"name of 12 bytes", [](auto& q) { q.name = "Commander123"; }, false},
      {"accented name", [](auto& q) { q.name = "Zo\xc3\xab"; }, false},
      {"blank name", [](auto& q) { q.name = "   "; }, false},
      {"no maps", [](auto& q) { q.games[0].maps.clear(); }, false},
      {"32 maps", [](auto& q) { q.games[0].maps.assign(32, F::map("M", 1)); }, true},
      {"33 maps", [](auto& q) { q.games[0].maps.assign(33, F::map("M", 1)); }, false},
      {"upper-case hash", [](auto& q) { q.games[1].maps[0].hash = std::string(64, 'A'); }, false},
      {"short hash", [](auto& q) { q.games[1].maps[0].hash.pop_back(); }, false},
      {"empty map id", [](auto& q) { q.games[0].maps[0].id = ""; }, true},
      {"24-byte map id", [](auto& q) { q.games[0].maps[0].id = std::string(23, 'a') + "_"; }, true},
      {"25-byte map id", [](auto& q) { q.games[0].maps[0].id = std::string(25, 'a'); }, false},
      {"map id with a dash", [](auto& q) { q.games[0].maps[0].id = "SCM-01"; }, false},
  };
  // Cases run in table order, and streaming the label into each failure names the row that broke.
  for (const auto& c : cases) {
    auto q = base();
    c.change(q);
    EXPECT_EQ(quick_request_valid(q), c.valid) << c.label;
  }
}

// `match_options` keeps a game only when both browsers offer it with an equal engine. Within that
// game it keeps only the maps whose id and hash both match. It returns every option with
// `F::engine_id()` as the engine.
TEST(QuickPairing, OptionsKeepSharedMapsByIdAndHash) {
  using Maps = std::vector<wire::QuickMap>;
  const auto td = [](Maps m) { return F::option("td", std::move(m)); };
  const auto ra = [](Maps m) { return F::option("ra", std::move(m)); };
  // This option uses a 64-character engine id that differs from the default, so the test can check
  // that a mismatched engine makes an otherwise shared map (A, hash 1) useless.
  const auto other_build = [](Maps m) { return F::option("td", std::move(m), std::string(64, '0')); };
  struct Case {
    const char* label;
    std::vector<wire::QuickGame> a, b;
    // Expected options are listed in output order, and each pairs a game with the maps the two
    // requests share.
    std::vector<std::pair<std::string, Maps>> options;  // game and common maps
  };
  // Trace of the first case: td offers A/1 and B/2 against B/2 and C/3, so it keeps only B/2. The
  // ra options R/5 and X/9 share nothing, so ra is dropped entirely. In the fourth case both the
  // option order (td, then ra) and the map order (C, A, B) follow the first browser.
  const Case cases[] = {
      {"first shared map", {td({F::map("A", 1), F::map("B", 2)}), ra({F::map("R", 5)})},
       {ra({F::map("X", 9)}), td({F::map("B", 2), F::map("C", 3)})},
       {{"td", {F::map("B", 2)}}}},
      {"equal ids, different hashes", {td({F::map("A", 1)}), ra({F::map("R", 5)})},
       {td({F::map("A", 2)}), ra({F::map("R", 6)})},
       {}},
      {"equal hashes, different ids", {td({F::map("A", 1)}), ra({F::map("R", 5)})},
       {td({F::map("B", 1)}), ra({F::map("S", 5)})},
       {}},
      {"common maps in the first browser's order",
       {td({F::map("C", 3), F::map("A", 1), F::map("B", 2)}), ra({F::map("R", 5)})},
       {td({F::map("A", 1), F::map("B", 2), F::map("C", 3)}), ra({F::map("R", 5)})},
       {{"td", {F::map("C", 3), F::map("A", 1), F::map("B", 2)}}, {"ra", {F::map("R", 5)}}}},
      {"another engine build is not compatible", {td({F::map("A", 1)}), ra({F::map("R", 5)})},
       {other_build({F::map("A", 1)}), ra({F::map("S", 6)})},
       {}},
  };
  for (const auto& c : cases) {
    const auto options = match_options(c.a, c.b);
    // ASSERT_EQ returns from the whole test, so a size mismatch in one case skips every later
    // case.
    ASSERT_EQ(options.size(), c.options.size()) << c.label;
    for (std::size_t i = 0; i < options.size(); ++i) {
      EXPECT_EQ(options[i].game, c.options[i].first) << c.label;
      EXPECT_EQ(options[i].engine, F::engine_id()) << c.label;
      // The maps are compared as whole vectors, so the order of the common maps is checked as well
      // as their content.
      EXPECT_EQ(options[i].maps, c.options[i].second) << c.label;
    }
  }
}

// A joiner whose name equals the host's, ignoring case, gets "-2" appended. The result is cut to
// the first nine bytes plus "-2" so it stays within the 11-byte name limit: "commander11" becomes
// "commander-2". A name of a different length, or one with different letters, is returned
// unchanged.
TEST(QuickPairing, JoiningNameTable) {
  struct Case {
    std::string_view host, joiner, joined_as;
  };
  const Case cases[] = {
      {"Commander", "Commander", "Commander-2"},
      {"Commander", "COMMANDER", "COMMANDER-2"},
      {"Tanya", "tanya", "tanya-2"},
      {"Commander11", "commander11", "commander-2"},  // 11 characters: the first 9 and "-2"
      {"Commander", "Commander1", "Commander1"},      // other length: unchanged
      {"Tanya", "Tonya", "Tonya"},
      // The suffixed name must not clash with the host again, or the pair would be
      // formed and refused on every tick.
      {"Commander-2", "commander-2", "commander-3"},
  };
  // Both names go into the failure message because the result depends on the pair.
  for (const auto& c : cases) EXPECT_EQ(joining_name(c.host, c.joiner), c.joined_as) << c.host << " / " << c.joiner;
}

// The chosen map's id and hash are copied into the settings. Only the game speed depends on the
// game (3 for td, 2 for ra), and every other field has the same fixed value for both games.
TEST(QuickPairing, AutomaticSettings) {
  for (const auto& [game, speed] : {std::pair{"td", 3}, std::pair{"ra", 2}}) {
    const auto s = automatic_settings(game, F::map("SCM01EA", 7));
    EXPECT_EQ(s.map, "SCM01EA");
    // The expected hash comes from the same `F::hash(7)` used to build the map, so the settings
    // must carry the option's hash rather than one looked up by map id.
    EXPECT_EQ(s.map_hash, F::hash(7));
    EXPECT_EQ(s.game_speed, speed) << game;
    EXPECT_EQ(s.credits, 5000u);
    EXPECT_EQ(s.units, 5);
    EXPECT_EQ(s.ai_players, 0);
    EXPECT_TRUE(s.bases);
    EXPECT_FALSE(s.crates);
    EXPECT_TRUE(s.tiberium);
    EXPECT_TRUE(s.voice);
    EXPECT_FALSE(s.battle_code);
  }
}

}  // namespace
}  // namespace qv::lobby
