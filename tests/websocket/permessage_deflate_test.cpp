// Which permessage-deflate offers the relay accepts and how it answers them.
#include "websocket/permessage_deflate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::websocket {
namespace {

TEST(NegotiateDeflate, Offers) {
  struct Case {
    const char* header;
    std::optional<std::string> answer;  // nothing: compression is not agreed
  };
  const std::string plain = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
  const Case cases[] = {
      // What Chromium and Firefox send.
      {"permessage-deflate; client_max_window_bits", plain + "; client_max_window_bits=10"},
      {"permessage-deflate", plain},
      {"PerMessage-Deflate ;client_max_window_bits = 12", plain + "; client_max_window_bits=10"},
      {"permessage-deflate; client_max_window_bits=9", plain + "; client_max_window_bits=9"},
      {"permessage-deflate; client_max_window_bits=\"15\"", plain + "; client_max_window_bits=10"},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", plain},
      // Accepting a server window means naming it in the answer.
      {"permessage-deflate; server_max_window_bits=15", plain + "; server_max_window_bits=15"},
      {"permessage-deflate; server_max_window_bits; client_max_window_bits", std::nullopt},
      // A narrower window for the relay's own messages is declined, as are malformed offers.
      {"permessage-deflate; server_max_window_bits=10", std::nullopt},
      {"permessage-deflate; server_max_window_bits=10, permessage-deflate", plain},
      {"permessage-deflate; client_max_window_bits=7", std::nullopt},
      {"permessage-deflate; client_max_window_bits=16", std::nullopt},
      {"permessage-deflate; client_max_window_bits=010", std::nullopt},
      {"permessage-deflate; client_max_window_bits=x", std::nullopt},
      {"permessage-deflate; server_no_context_takeover=1", std::nullopt},
      {"permessage-deflate; client_no_context_takeover; client_no_context_takeover", std::nullopt},
      {"permessage-deflate; something_new", std::nullopt},
      {"x-webkit-deflate-frame", std::nullopt},
      {"x-webkit-deflate-frame, permessage-deflate", plain},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto agreed = negotiate_deflate(c.header);
    ASSERT_EQ(agreed.has_value(), c.answer.has_value()) << c.header;
    if (agreed) {
      EXPECT_EQ(deflate_response(*agreed), *c.answer) << c.header;
    }
  }
  EXPECT_EQ(negotiate_deflate("permessage-deflate; client_max_window_bits=9")->client_window_bits, 9);
  EXPECT_EQ(negotiate_deflate("permessage-deflate")->client_window_bits, 15);
}

}  // namespace
}  // namespace qv::websocket
