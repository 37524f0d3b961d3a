// The setup page, its downloads and the wallpaper rule, without a server.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "lan/device_downloads.hpp"
#include "lan/onboarding_state.hpp"
#include "lan/setup_page.hpp"
#include "lan/wallpaper_site.hpp"

namespace qv::lan {
namespace {

TEST(WallpaperSite, AcceptedSites) {
  struct Case { std::optional<std::string_view> configured; const char* url; const char* origin; };
  const Case cases[] = {
      {std::nullopt, "https://quorvantis.com/relay-wallpaper.html", "https://quorvantis.com"},
      {"http://localhost:3000/anything?x=1#y", "http://localhost:3000/relay-wallpaper.html", "http://localhost:3000"},
      {"http://192.168.1.5:8000/", "http://192.168.1.5:8000/relay-wallpaper.html", "http://192.168.1.5:8000"},
      {"http://10.1.2.3", "http://10.1.2.3/relay-wallpaper.html", "http://10.1.2.3"},
      {"http://172.16.0.9:80/x", "http://172.16.0.9/relay-wallpaper.html", "http://172.16.0.9"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/relay-wallpaper.html", "http://127.0.0.1:9"},
      {"https://quorvantis.com:8443/guide/", "https://quorvantis.com:8443/relay-wallpaper.html", "https://quorvantis.com:8443"},
      {"https://quorvantis.com:443/", "https://quorvantis.com/relay-wallpaper.html", "https://quorvantis.com"},
      {"HTTP://LOCALHOST:3000/", "http://localhost:3000/relay-wallpaper.html", "http://localhost:3000"},
  };
  for (const auto& c : cases) {
    auto w = wallpaper_site(c.configured);
    // ASSERT stops this test at the first refused case, because w-> would be invalid after a
    // failure.
    ASSERT_TRUE(w) << c.url << ": " << w.error;
    EXPECT_EQ(w->url, c.url);
    EXPECT_EQ(w->origin, c.origin);
  }
}

// These all parse as URLs, yet each fails with the fixed kWallpaperRefused text. The reasons are a
// link-local or public address, IPv6 loopback, an https host other than the exact product host,
// the product host over http, https on localhost, credentials in any form, or a scheme other than
// http and https.
TEST(WallpaperSite, RefusedSites) {
  const char* refused[] = {
      "http://169.254.1.1/",            // link-local
      "https://example.com/",           // another https host
      "https://sub.quorvantis.com/",    // not exactly the product host
      "http://quorvantis.com/",         // product host without TLS
      "https://localhost/",             // local preview must be http
      "http://user@localhost:3000/",    // credentials
      "http://:pw@localhost:3000/",
      "https://u:p@quorvantis.com/",
      "http://8.8.8.8/",
      "http://172.32.0.1/",
      "ftp://localhost/",
      "http://[::1]:3000/",
  };
  for (const char* text : refused) {
    auto w = wallpaper_site(text);
    EXPECT_FALSE(w) << text;
    EXPECT_EQ(w.error, kWallpaperRefused) << text;
  }
  // Text that does not parse fails with a non-empty message from the parser that differs from
  // kWallpaperRefused. This lets a caller tell a malformed URL from a refused site.
  for (const char* text : {"not a url", "", "relay-wallpaper.html"}) {
    auto w = wallpaper_site(text);
    EXPECT_FALSE(w) << text;
    EXPECT_FALSE(w.error.empty());
    EXPECT_NE(w.error, kWallpaperRefused) << text;  // the parser's own text
  }
}

TEST(HtmlEscape, FiveCharactersInOrder) {
  // Each of the five characters becomes its entity in one pass.
  EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
  // An existing entity is escaped again, so "&lt;" becomes "&amp;lt;".
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
  // Non-ASCII bytes such as the middle dot pass through unchanged.
  EXPECT_EQ(html_escape("plain · text"), "plain · text");
}

TEST(RelayLinks, UrlsAndLaunchQuery) {
  auto l = relay_links(*parse_ipv4("192.168.1.20"), 8081, 8443);
  EXPECT_EQ(l.onboarding_url, "http://192.168.1.20:8081/");
  EXPECT_EQ(l.relay_url, "wss://192.168.1.20:8443/rooms");
  EXPECT_EQ(l.launch_url, "https://quorvantis.com/?relay-v=1&relay=wss%3A%2F%2F192.168.1.20%3A8443%2Frooms");
  EXPECT_EQ(l.local_origin, "http://127.0.0.1:8081");
  // secure_check_url turns wss into https and /rooms into /healthz, keeping host and port.
  EXPECT_EQ(secure_check_url(l.relay_url), "https://192.168.1.20:8443/healthz");
  // Space becomes +, ~ becomes %7E and * stays as it is.
  EXPECT_EQ(form_urlencode("a b~*"), "a+b%7E*");
}

// Shared baseline for the page and banner tests. Expected texts below quote its fingerprint, token
// and URLs literally.
OnboardingState sample_state() {
  OnboardingState s;
  auto l = relay_links(*parse_ipv4("192.168.1.20"), 8081, 8443);
  s.onboarding_url = l.onboarding_url;
  s.relay_url = l.relay_url;
  s.launch_url = l.launch_url;
  s.local_origin = l.local_origin;
  s.fingerprint = "AB:CD";
  s.host_token = "0123456789abcdef0123456789abcdef";
  s.wallpaper_url = "https://quorvantis.com/relay-wallpaper.html";
  s.wallpaper_origin = "https://quorvantis.com";
  return s;
}

// FINGERPRINT appears twice and both copies are filled. THEME_CSS is inserted raw, so > and &
// stay. State values are HTML-escaped: the launch URL's & becomes &amp; and A&B<C becomes
// A&amp;B&lt;C.
TEST(SetupPage, PlaceholdersFilledInOrderAndEscaped) {
  auto s = sample_state();
  s.fingerprint = "A&B<C";
  const std::string tpl =
      "<style>{{THEME_CSS}}</style>|{{WALLPAPER_URL}}|{{WALLPAPER_ORIGIN}}|{{ONBOARDING}}|{{RELAY}}|"
      "{{LAUNCH}}|{{FINGERPRINT}}|{{SECURE_CHECK}}|{{FINGERPRINT}}";
  const std::string page = render_setup_page(tpl, "a > b { x: '&' }", s);
  EXPECT_EQ(page,
            "<style>a > b { x: '&' }</style>|https://quorvantis.com/relay-wallpaper.html|https://quorvantis.com|"
            "http://192.168.1.20:8081/|wss://192.168.1.20:8443/rooms|"
            "https://quorvantis.com/?relay-v=1&amp;relay=wss%3A%2F%2F192.168.1.20%3A8443%2Frooms|"
            "A&amp;B&lt;C|https://192.168.1.20:8443/healthz|A&amp;B&lt;C");
}

// Renders the embedded template with the embedded stylesheet. No {{ may remain, the host token
// must not appear, and each listed fragment must be present.
TEST(SetupPage, EmbeddedTemplateHasTheFixedStructureAndNoTokenOrLeftovers) {
  auto tpl = setup_page_template();
  auto css = theme_style_sheet();
  ASSERT_TRUE(tpl) << tpl.error;
  ASSERT_TRUE(css) << css.error;
  const auto s = sample_state();
  const std::string page = render_setup_page(*tpl, *css, s);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // The banner's Host controls link carries the token; the page rendered from the same state must
  // not contain it.
  EXPECT_EQ(page.find(s.host_token), std::string::npos);
  for (const char* needle : {
           "class=\"relay-wallpaper\"", "sandbox=\"allow-scripts allow-same-origin\"",
           "referrerpolicy=\"no-referrer\"", "class=\"relay-masthead\"", "class=\"relay-brand\"",
           "class=\"relay-shell\"", "id=\"status\" role=\"status\">Checking relay…</p>",
           "<section id=\"host\" hidden>", "data-action=\"trust\" id=\"trust\"",
           "data-action=\"firewall\" id=\"firewall\"", "data-action=\"start\"", "data-action=\"stop\"",
           "id=\"host-result\" role=\"status\"", "class=\"relay-connect\"",
           "<img src=\"/qr.svg\" width=\"256\" height=\"256\"", "<code>http://192.168.1.20:8081/</code>",
           "href=\"https://192.168.1.20:8443/healthz\" target=\"_blank\" rel=\"noopener noreferrer\"",
           "<code id=\"fingerprint\">AB:CD</code>", "href=\"/ca.crt\" download=\"quorvantis-home-relay.crt\"",
           "href=\"/ios.mobileconfig\"", "<details id=\"ios\">", "<details id=\"android\">",
           "<details id=\"windows\">", "<details id=\"other\">",
           "href=\"https://quorvantis.com/?relay-v=1&amp;relay=wss%3A%2F%2F192.168.1.20%3A8443%2Frooms\"",
           "<code>wss://192.168.1.20:8443/rooms</code>", "class=\"relay-footnote\"",
           "href=\"/font-license.txt\"", "event.origin !== \"https://quorvantis.com\"",
           "quorvantis-relay-wallpaper-ready", "Relay is offline. Restart it on the host computer.",
           "Could not contact the host controls.", "Request rejected", "X-Quorvantis-Host",
           "font-family: \"IBM VGA\"", "src: url(\"data:font/woff;base64,d09GRg",
           "<p id=\"host-state\" role=\"status\">", "<span id=\"windows-trust-note\" hidden>",
           "<code id=\"nss-command\">", "<p id=\"local-network\">", "addEventListener(\"hashchange\"",
       })
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
}

// The relay window warns about a loopback address; the page shows the same
// warning there, and only there.
TEST(SetupPage, LoopbackNoticeOnlyForALoopbackAddress) {
  // Both 127.x.x.x addresses count as loopback; the two private addresses do not.
  struct Case { const char* address; bool shown; };
  const Case cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"192.168.1.20", false}, {"10.0.0.5", false}};
  auto tpl = setup_page_template();
  ASSERT_TRUE(tpl) << tpl.error;
  for (const auto& c : cases) {
    auto s = sample_state();
    // Only onboarding_url and relay_url change, which is enough for serves_loopback and the page
    // to see the address.
    auto l = relay_links(*parse_ipv4(c.address), 8081, 8443);
    s.onboarding_url = l.onboarding_url;
    s.relay_url = l.relay_url;
    // serves_loopback and the rendered paragraph must agree. When shown the paragraph has no
    // hidden attribute; otherwise it has one.
    EXPECT_EQ(serves_loopback(s), c.shown) << c.address;
    // An empty stylesheet is enough, since only the loopback paragraph and leftover placeholders
    // are checked.
    const std::string page = render_setup_page(*tpl, "", s);
    EXPECT_NE(page.find(c.shown ? "<p id=\"loopback\" class=\"relay-warning\">"
                                : "<p id=\"loopback\" class=\"relay-warning\" hidden>"),
              std::string::npos)
        << c.address;
    EXPECT_EQ(page.find("{{"), std::string::npos);
  }
}

// The policy is fixed text except frame-src, which names the given wallpaper URL exactly. Fonts
// may also come from data: URIs, and frame-ancestors 'none' forbids framing the page.
TEST(SetupPage, SecurityPolicyNamesTheWallpaperPage) {
  EXPECT_EQ(security_policy("http://localhost:3000/relay-wallpaper.html"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self'; "
            "font-src 'self' data:; frame-src http://localhost:3000/relay-wallpaper.html; connect-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

TEST(FontLicense, CreditsThenTheFullLegalCode) {
  auto text = font_license_text();
  ASSERT_TRUE(text);
  // The exact size fixes the embedded license text; any change to it must update this number.
  EXPECT_EQ(text->size(), 20421u);
  for (const char* needle : {"Web437 IBM VGA 8x16", "Ultimate Oldschool PC Font Pack", "VileR",
                             "https://int10h.org/oldschool-pc-fonts/", "CC BY-SA 4.0",
                             "Attribution-ShareAlike 4.0 International"})
    EXPECT_NE(text->find(needle), std::string::npos) << needle;
  // The credits must come before the legal code's title line, which is found by the title followed
  // by a blank line.
  EXPECT_LT(text->find("VileR"), text->find("Attribution-ShareAlike 4.0 International\n\n"));
}

// Padding follows input length mod 3: 1 byte gives two '=', 2 bytes give one, 3 bytes give none.
// The bytes ff fe fd produce '/' from the standard alphabet rather than the URL-safe one.
TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("\xff\xfe\xfd"), "//79");
}

// Width, height and view box of the SVG, and the number of modules across.
struct SvgSize { int width, height, box; };
// Returns the SVG's width, height and viewBox width, which the caller compares with the module
// count. EXPECT_TRUE reports a missing match without ending the test.
SvgSize svg_size(const std::string& svg) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("width=\"(\\d+)\" height=\"(\\d+)\" viewBox=\"0 0 (\\d+) (\\d+)\"")));
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

TEST(QrSvg, SmallestWholeModuleSizeReachingTheMinimum) {
  // The symbol side plus 8 quiet modules: version 1 is 21 + 8 = 29, version 2 is 25 + 8 = 33,
  // version 3 is 29 + 8 = 37.
  struct Case { const char* text; int modules; };  // version size + 8 quiet modules
  const Case cases[] = {
      {"http://10.0.0.5:8081/", 33},                          // version 2 at level M
      {"http://192.168.100.200:65535/", 37},                  // version 3
      {"HELLO", 29},                                          // version 1, alphanumeric
  };
  for (const auto& c : cases) {
    const std::string svg = qr_svg(c.text);
    auto size = svg_size(svg);
    EXPECT_EQ(size.box, c.modules) << c.text;
    // Ceiling of 256 / modules. For 33 modules, 288 / 33 = 8, giving 264 px, while 7 px would give
    // only 231. For 37 modules it is 7 (259 px); for 29 it is 9 (261 px).
    const int module_px = (256 + c.modules - 1) / c.modules;
    EXPECT_EQ(size.width, c.modules * module_px) << c.text;
    EXPECT_EQ(size.height, size.width);
    EXPECT_GE(size.width, 256);
    // width - modules is the size at one pixel less per module. It must be under 256, so the
    // chosen size is the smallest whole-pixel one that reaches 256.
    EXPECT_LT(size.width - c.modules, 256) << "one pixel less per module would do";
    EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#fff\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#000\""), std::string::npos);
  }
}

TEST(MobileConfig, FreshUuidsSameCertificateExactLayout) {
  // A fixed seed makes the run repeatable, while two calls on the same generator still draw
  // different UUIDs.
  SeededRandom random(7);
  const std::string der("\x30\x82\x01\x0a\xff", 5);
  const std::string a = mobileconfig(der, random);
  const std::string b = mobileconfig(der, random);
  EXPECT_NE(a, b);
  // Lowercase version-4 UUID: the version nibble is 4 and the variant nibble is 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a, m, std::regex("<key>PayloadUUID</key><string>([^<]+)</string>")));
  const std::string u1 = m[1];
  EXPECT_TRUE(std::regex_match(u1, uuid));
  // The first UUID is used as the profile UUID and inside both PayloadIdentifier values, the outer
  // one and the CA one with a .ca suffix. The CA payload's own UUID follows the prefix.
  const std::string expected_prefix =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><dict>"
      "<key>PayloadType</key><string>Configuration</string><key>PayloadVersion</key><integer>1</integer>"
      "<key>PayloadIdentifier</key><string>com.quorvantis.lan." + u1 + "</string>"
      "<key>PayloadUUID</key><string>" + u1 + "</string>"
      "<key>PayloadDisplayName</key><string>Quorvantis Home Relay</string>"
      "<key>PayloadDescription</key><string>Trust only for your own home relay. Remove this profile when no longer needed.</string>"
      "<key>PayloadContent</key><array><dict><key>PayloadType</key><string>com.apple.security.root</string>"
      "<key>PayloadVersion</key><integer>1</integer>"
      "<key>PayloadIdentifier</key><string>com.quorvantis.lan." + u1 + ".ca</string><key>PayloadUUID</key><string>";
  EXPECT_EQ(a.substr(0, expected_prefix.size()), expected_prefix);
  // The document ends with the CA payload: its display name, its certificate file name and the
  // certificate base64-encoded in a data element.
  EXPECT_TRUE(a.ends_with("</string><key>PayloadDisplayName</key><string>Quorvantis Home Relay CA</string>"
                          "<key>PayloadCertificateFileName</key><string>quorvantis-home-relay.crt</string>"
                          "<key>PayloadContent</key><data>MIIBCv8=</data></dict></array></dict></plist>"));
  // The whole profile is a single line.
  EXPECT_EQ(a.find('\n'), std::string::npos);
  std::set<std::string> uuids;
  for (const auto* doc : {&a, &b})
    for (std::sregex_iterator i(doc->begin(), doc->end(), uuid), e; i != e; ++i) uuids.insert(i->str());
  // Two UUIDs per document and four distinct ones across both, so no UUID repeats within a profile
  // or between calls.
  EXPECT_EQ(uuids.size(), 4u);  // U1 and U2 of each document, all different
}

TEST(Banner, ExactLines) {
  auto s = sample_state();
  // The banner opens and closes with blank lines. The host controls link is the local origin with
  // the host token after #host=.
  EXPECT_EQ(banner_text(s),
            "\nQuorvantis LAN relay\nDevice setup: http://192.168.1.20:8081/\nSecure relay: wss://192.168.1.20:8443/rooms\n"
            "Host controls: http://127.0.0.1:8081/#host=0123456789abcdef0123456789abcdef\nCA SHA-256: AB:CD\n\n"
            "Scan the setup page QR on each device and follow its certificate instructions.\n"
            "Push-to-talk and notifications are disabled. Keep this window open; Ctrl+C exits.\n\n");
}

}  // namespace
}  // namespace qv::lan
