#include "websocket/deflate.hpp"

#include <zlib.h>

namespace qv::websocket {
namespace {

constexpr unsigned char kFlushTail[4] = {0x00, 0x00, 0xFF, 0xFF};

}  // namespace

std::string deflate_message(std::string_view message) {
  z_stream z{};
  // A memory level of 8 and the default strategy are zlib's defaults; level 6 gave
  // the status summary a tenfold reduction at a fraction of a millisecond.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string(message);
  std::string out(deflateBound(&z, message.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  z.avail_in = static_cast<uInt>(message.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_SYNC_FLUSH);
  const std::size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  // A full output buffer could hide flush bytes still inside zlib; then the message
  // simply goes out as it is.
  if (rc != Z_OK || z.avail_in != 0 || z.avail_out == 0 || produced < 4 ||
      out.compare(produced - 4, 4, reinterpret_cast<const char*>(kFlushTail), 4) != 0)
    return std::string(message);
  out.resize(produced - 4);  // the sync flush ends in 00 00 FF FF, which the receiver puts back
  return out;
}

InflateResult inflate_message(std::span<const std::uint8_t> compressed, int window_bits, std::size_t limit,
                              std::string& out) {
  out.clear();
  z_stream z{};
  if (inflateInit2(&z, -window_bits) != Z_OK) return InflateResult::corrupt;
  unsigned char chunk[4096];
  InflateResult result = InflateResult::ok;
  // The message, then the tail the sender left off.
  const std::span<const std::uint8_t> inputs[2] = {compressed, {kFlushTail, 4}};
  for (const auto& input : inputs) {
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    while (result == InflateResult::ok) {
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      const std::size_t produced = sizeof chunk - z.avail_out;
      if (out.size() + produced > limit) {
        result = InflateResult::too_big;
        break;
      }
      out.append(reinterpret_cast<const char*>(chunk), produced);
      if (rc == Z_STREAM_END) {
        // A final block ends the message; nothing may follow it but the tail.
        if (z.avail_in != 0 && &input == &inputs[0]) result = InflateResult::corrupt;
        break;
      }
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;  // input used up
      if (rc != Z_OK) result = InflateResult::corrupt;
    }
    if (result != InflateResult::ok) break;
  }
  inflateEnd(&z);
  if (result != InflateResult::ok) out.clear();
  return result;
}

}  // namespace qv::websocket
