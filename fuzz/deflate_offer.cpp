// Fuzz target: the answer to a browser's Sec-WebSocket-Extensions header. The
// input is the header's value. An accepted offer must give a client window of 8
// to 15 bits (at most the relay's own choice when it names one), and the answer,
// read back as an offer, must be accepted with the same terms: a browser that
// echoes what the relay said gets what it was told.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "websocket/permessage_deflate.hpp"

namespace {

namespace ws = qv::websocket;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return -1;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto agreed = ws::negotiate_deflate(header);
  if (!agreed) return 0;
  check(agreed->client_window_bits >= 8 && agreed->client_window_bits <= 15);
  check(agreed->client_window_named ? agreed->client_window_bits <= ws::kClientWindowBits
                                    : agreed->client_window_bits == 15);
  const std::string answer = ws::deflate_response(*agreed);
  for (char c : answer) check(c >= 0x20 && c <= 0x7E);
  const auto again = ws::negotiate_deflate(answer);
  check(again.has_value());
  check(again->client_window_bits == agreed->client_window_bits);
  check(again->client_window_named == agreed->client_window_named);
  check(again->server_window_named == agreed->server_window_named);
  return 0;
}
