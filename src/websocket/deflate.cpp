#include "websocket/deflate.hpp"

#include <zlib.h>

namespace qv::websocket {
namespace {

constexpr unsigned char kFlushTail[4] = {0x00, 0x00, 0xFF, 0xFF};

// zlib keeps this much of its window as lookahead, so a window of 2^b bytes finds
// repeats at most 2^b - 262 bytes back.
constexpr std::size_t kLookahead = 262;
constexpr int kMinWindowBits = 9;
constexpr int kMaxWindowBits = 15;

// The smallest window that still sees the whole message: a status summary of 338
// bytes needs 1 KiB, not 32. A browser inflates it with its own 32 KiB window,
// which reads any smaller one.
int window_bits_for(std::size_t size) {
  for (int bits = kMinWindowBits; bits < kMaxWindowBits; ++bits)
    if ((std::size_t{1} << bits) - kLookahead >= size) return bits;
  return kMaxWindowBits;
}

// One compressor per window size and thread, reset between messages. Setting one
// up cost seven times the compressing of a status answer (a 32 KiB window and
// memory level 8 are 256 KiB, by which the heap grew and shrank again with every
// message), and a reset clears only the hash table, which the memory level sizes
// to the window: zlib buffers 2^(level+6) symbols before it writes a block, so a
// message of 2^b bytes still fits one block. Nothing of one message survives the
// reset, so every message still stands alone.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }

  z_stream* stream(int bits) {
    if (ready_) return deflateReset(&z_) == Z_OK ? &z_ : nullptr;
    const int mem_level = bits - 6 < 8 ? bits - 6 : 8;
    // Level 6 gave the status summary a tenfold reduction.
    if (deflateInit2(&z_, 6, Z_DEFLATED, -bits, mem_level, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    ready_ = true;
    return &z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

thread_local Deflater deflaters[kMaxWindowBits - kMinWindowBits + 1];

}  // namespace

std::string deflate_message(std::string_view message) {
  const int bits = window_bits_for(message.size());
  z_stream* z = deflaters[bits - kMinWindowBits].stream(bits);
  if (!z) return std::string(message);
  std::string out(deflateBound(z, message.size()) + 16, '\0');
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  z->avail_in = static_cast<uInt>(message.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(z, Z_SYNC_FLUSH);
  const std::size_t produced = out.size() - z->avail_out;
  // A full output buffer could hide flush bytes still inside zlib; then the message
  // simply goes out as it is.
  if (rc != Z_OK || z->avail_in != 0 || z->avail_out == 0 || produced < 4 ||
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
  bool ended = false;  // a final block ended the deflate data
  // The message, then the tail the sender left off.
  const std::span<const std::uint8_t> inputs[2] = {compressed, {kFlushTail, 4}};
  for (const auto& input : inputs) {
    if (ended || result != InflateResult::ok) break;
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    for (;;) {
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
        // A sender may end a message with a final block and then flush, as RFC 7692
        // allows: of the empty stored block that flush writes, the message keeps at
        // most the header byte (not final, stored; the rest of the byte is padding)
        // and the receiver puts back the 00 00 FF FF. Anything else after a final
        // block is not deflate data.
        if (&input == &inputs[0] && z.avail_in != 0 && (z.avail_in != 1 || (z.next_in[0] & 0x07) != 0))
          result = InflateResult::corrupt;
        ended = true;
        break;
      }
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;  // input used up
      if (rc != Z_OK) {
        result = InflateResult::corrupt;
        break;
      }
    }
  }
  inflateEnd(&z);
  if (result != InflateResult::ok) out.clear();
  return result;
}

}  // namespace qv::websocket
