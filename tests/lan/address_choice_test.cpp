// The LAN address choice on fake interface lists and piped console answers.
#include "lan/address_choice.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.hpp"

namespace qv::lan {
namespace {

// The result is dereferenced without a check, so it is used only on literals the parser accepts.
Ipv4 ip(const char* text) { return *parse_ipv4(text); }

// Only eth0 and wlan0 hold candidate addresses. Loopback and the address outside the private
// ranges are left out, and the list is not in address order.
const std::vector<InterfaceAddress> kTwoHomes = {
    {"lo", ip("127.0.0.1")},
    {"wlan0", ip("192.168.1.20")},
    {"eth0", ip("10.0.0.5")},
    {"docker0", ip("8.8.4.4")},
};

// Exactly four decimal parts from 0 to 255 are accepted. Blanks, a sign, a leading zero, an empty
// part and a fifth part are all refused.
TEST(Ipv4, ParsesDottedQuadsOnly) {
  struct Case { const char* text; bool ok; };
  const Case cases[] = {
      {"192.168.1.20", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
      {"256.1.1.1", false}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"", false},
      {" 1.2.3.4", false}, {"1.2.3.4 ", false}, {"+1.2.3.4", false}, {"01.2.3.4", false},
      {"1..3.4", false}, {"1.2.3.4.", false}, {"a.b.c.d", false}, {"1234.1.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(to_string(ip("10.20.30.40")), "10.20.30.40");
}

TEST(Ipv4, Ranges) {
  struct Case { const char* text; bool candidate; bool allowed; };
  const Case cases[] = {
      {"10.0.0.1", true, true},       {"172.16.0.1", true, true},   {"172.31.255.255", true, true},
      {"172.32.0.1", false, false},   {"172.15.255.255", false, false},
      {"192.168.0.1", true, true},    {"192.169.0.1", false, false}, {"169.254.3.4", true, true},
      {"127.0.0.1", false, true},     {"127.255.0.9", false, true}, {"8.8.8.8", false, false},
      {"0.0.0.0", false, false},      {"11.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_lan_candidate(ip(c.text)), c.candidate) << c.text;
    EXPECT_EQ(is_allowed_lan_address(ip(c.text)), c.allowed) << c.text;
  }
}

TEST(LanCandidates, SortedByAddressWithoutDuplicatesFirstListedNameWins) {
  auto c = lan_candidates({
      {"wlan0", ip("192.168.1.20")},
      {"eth0", ip("10.0.0.5")},
      {"lo", ip("127.0.0.1")},
      {"tap1", ip("169.254.9.9")},
      {"br0", ip("10.0.0.5")},
      {"pub", ip("1.2.3.4")},
      {"eth1", ip("172.20.0.1")},
  });
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(to_string(c[0].address), "10.0.0.5");
  EXPECT_EQ(c[0].name, "eth0");
  EXPECT_EQ(to_string(c[1].address), "169.254.9.9");
  EXPECT_EQ(to_string(c[2].address), "172.20.0.1");
  EXPECT_EQ(to_string(c[3].address), "192.168.1.20");
}

TEST(ParseUnsigned, StandardErrors) {
  // The second argument is the largest value accepted. A leading + is allowed, but a lone + or -
  // is an invalid digit.
  EXPECT_EQ(*parse_unsigned("42", 100), 42u);
  EXPECT_EQ(*parse_unsigned("+7", 100), 7u);
  EXPECT_EQ(parse_unsigned("", 100).error, "cannot parse integer from empty string");
  EXPECT_EQ(parse_unsigned("-1", 100).error, "invalid digit found in string");
  EXPECT_EQ(parse_unsigned("+", 100).error, "invalid digit found in string");
  EXPECT_EQ(parse_unsigned("1x", 100).error, "invalid digit found in string");
  EXPECT_EQ(parse_unsigned("101", 100).error, "number too large to fit in target type");
  // 2^64-1 fits exactly. One more is reported as too large rather than wrapping to zero.
  EXPECT_EQ(*parse_unsigned("18446744073709551615", ~0ULL), ~0ULL);
  EXPECT_EQ(parse_unsigned("18446744073709551616", ~0ULL).error, "number too large to fit in target type");
}

// The fixture gives each test a fresh directory for the remembered file and captures console
// output in out. choose feeds answer as the typed input.
class AddressChoice : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::ostringstream out;

  Outcome<Ipv4> choose(std::optional<Ipv4> lan_ip, const std::vector<InterfaceAddress>& interfaces,
                       const std::string& answer) {
    std::istringstream in(answer);
    return choose_lan_address(lan_ip, dir.path, interfaces, in, out);
  }
  // The stream is a temporary, so the file is closed and flushed before choose reads it.
  void remember(const std::string& text) { std::ofstream(dir.path / "address.txt") << text; }
};

// Numbering follows address order, not interface order. The prompt names the default [1] and ends
// without a newline.
TEST_F(AddressChoice, PromptListsCandidatesInAddressOrder) {
  auto r = choose(std::nullopt, kTwoHomes, "2\n");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(to_string(*r), "192.168.1.20");
  EXPECT_EQ(out.str(),
            "Choose the home-network address your players can reach:\n"
            "  1. 10.0.0.5 (eth0)\n"
            "  2. 192.168.1.20 (wlan0)\n"
            "Address number [1]: ");
}

// Each answer as typed, the address it ends with (or the error when the input
// ends first), and what the console shows after the list of addresses.
TEST_F(AddressChoice, AnswersAndWhatTheConsoleSays) {
  const std::string ask = "Address number [1]: ";
  // The retry hint echoes the answer after trimming and states the range for two candidates.
  const auto again = [](const char* answer) {
    return "\"" + std::string(answer) + "\" is not one of the numbers above. "
           "Type a number from 1 to 2, or just press Enter for 1.\n";
  };
  struct Case {
    const char* input;
    const char* address;
    const char* error;
    std::string console;
  };
  // Enter and end of input both take entry 1. Blanks and a carriage return are trimmed, and + is
  // accepted. Zero, out-of-range numbers, words, negatives and a number too long to parse all
  // re-prompt with the same hint.
  const Case cases[] = {
      {"\n", "10.0.0.5", nullptr, ask},                      // Enter
      {"", "10.0.0.5", nullptr, ask},                        // end of input
      {"  2  \n", "192.168.1.20", nullptr, ask},             // blanks around the number
      {"1\r\n", "10.0.0.5", nullptr, ask},
      {"+2\n", "192.168.1.20", nullptr, ask},
      {"0\n2\n", "192.168.1.20", nullptr, ask + again("0") + ask},
      {"3\n\n", "10.0.0.5", nullptr, ask + again("3") + ask},  // Enter after a slip takes the first
      {"wifi\n2\n", "192.168.1.20", nullptr, ask + again("wifi") + ask},
      {"two\n-1\n 2\n", "192.168.1.20", nullptr, ask + again("two") + ask + again("-1") + ask},
      {"99999999999999999999\n1\n", "10.0.0.5", nullptr, ask + again("99999999999999999999") + ask},
      // Nobody is left to answer: a slip must not quietly become the first address.
      {"3\n", nullptr, "Choose a listed address", ask + again("3") + ask},
      {"wifi", nullptr, "Choose a listed address", ask + again("wifi") + ask},
  };
  const std::string list =
      "Choose the home-network address your players can reach:\n  1. 10.0.0.5 (eth0)\n  2. 192.168.1.20 (wlan0)\n";
  for (const auto& c : cases) {
    // out is shared by every case in the loop, so it is cleared first.
    out.str("");
    auto r = choose(std::nullopt, kTwoHomes, c.input);
    if (c.address) {
      ASSERT_TRUE(r) << c.input << ": " << r.error;
      EXPECT_EQ(to_string(*r), c.address) << c.input;
    } else {
      EXPECT_FALSE(r) << c.input;
      EXPECT_EQ(r.error, c.error) << c.input;
    }
    // The list is printed once. Re-prompts repeat only the question and the hint.
    EXPECT_EQ(out.str(), list + c.console) << c.input;
  }
}

// With one candidate the hint has no range to state.
TEST(PromptRetryHint, OneCandidateNeedsNoRange) {
  EXPECT_EQ(prompt_retry_hint("2", 1), "\"2\" is not one of the numbers above. Type 1, or just press Enter.\n");
}

// A single candidate is still offered, and end of input accepts it.
TEST_F(AddressChoice, PromptsEvenForASingleCandidate) {
  auto r = choose(std::nullopt, {{"eth0", ip("10.1.2.3")}}, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_string(*r), "10.1.2.3");
  EXPECT_NE(out.str().find("  1. 10.1.2.3 (eth0)\n"), std::string::npos);
}

TEST_F(AddressChoice, RememberedAddressThatIsStillACandidateSkipsThePrompt) {
  // The remembered text is trimmed before parsing. Because it is still a candidate, the "2" answer
  // is never read.
  remember(" 10.0.0.5\n");
  auto r = choose(std::nullopt, kTwoHomes, "2\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_string(*r), "10.0.0.5");
  // Said, with the way to another address, so nobody wonders why nothing was asked.
  EXPECT_EQ(out.str(), "Using 10.0.0.5, the address remembered in " + (dir.path / "address.txt").string() +
                           ". To choose another, start with --lan-ip ADDRESS, or delete that file.\n");
}

TEST_F(AddressChoice, UnusableRememberedAddressIsIgnoredSilently) {
  // A non-candidate address, unparsable text, loopback (allowed but not a candidate) and an empty
  // file all fall back to the prompt. Nothing is printed about the file.
  for (const char* text : {"192.168.7.7", "not an address", "127.0.0.1", ""}) {
    remember(text);
    out.str("");
    auto r = choose(std::nullopt, kTwoHomes, "2\n");
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(to_string(*r), "192.168.1.20") << text;
    EXPECT_TRUE(out.str().starts_with("Choose the home-network address")) << text;
  }
}

// --lan-ip is checked only for the allowed ranges, not against current interfaces. It overrides
// the remembered file and asks nothing.
TEST_F(AddressChoice, LanIpWinsOverFileAndPromptButMustBeInRange) {
  remember("10.0.0.5");
  struct Case { const char* lan_ip; const char* error; };
  const Case cases[] = {
      {"127.0.0.1", nullptr},
      {"192.168.50.1", nullptr},  // need not be a current candidate
      {"169.254.1.1", nullptr},
      {"8.8.8.8",
       "LAN mode requires a private, link-local or loopback IPv4 address. 8.8.8.8 is not one: start without "
       "--lan-ip to choose one of this computer's home-network addresses."},
      {"172.32.0.1",
       "LAN mode requires a private, link-local or loopback IPv4 address. 172.32.0.1 is not one: start without "
       "--lan-ip to choose one of this computer's home-network addresses."},
  };
  for (const auto& c : cases) {
    auto r = choose(ip(c.lan_ip), kTwoHomes, "2\n");
    if (!c.error) {
      ASSERT_TRUE(r) << c.lan_ip;
      EXPECT_EQ(to_string(*r), c.lan_ip);
    } else {
      EXPECT_EQ(r.error, c.error) << c.lan_ip;
    }
  }
  // Neither success nor a range error writes to the console.
  EXPECT_EQ(out.str(), "");
}

TEST_F(AddressChoice, NoCandidateAndNothingElse) {
  // With no candidate and no --lan-ip, the error comes back without a prompt, and the "1" is never
  // read.
  auto r = choose(std::nullopt, {{"lo", ip("127.0.0.1")}, {"pub", ip("203.0.113.9")}}, "1\n");
  EXPECT_EQ(r.error,
            "No private IPv4 LAN interface found. Connect to your home network, or specify --lan-ip.");
  EXPECT_EQ(out.str(), "");
}

TEST(TrimBlanks, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_blanks(" \t\r\n10.0.0.5\n"), "10.0.0.5");
  // Non-ASCII white space given as UTF-8 bytes is stripped from either end as well. Text that is
  // all blanks becomes empty.
  EXPECT_EQ(trim_blanks("\xC2\xA0" "1" "\xE3\x80\x80"), "1");
  EXPECT_EQ(trim_blanks("   "), "");
}

}  // namespace
}  // namespace qv::lan
