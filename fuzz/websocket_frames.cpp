// Fuzz target: the first code every byte from a browser meets, the frame reader
// with its inflater. The input is one byte of settings (bit 0: permessage-deflate
// agreed; bits 1-3: the client window, 8 + 0..7 bits), one byte that sets how
// many bytes each read of the socket delivers (1 + 0..255), then the bytes the
// browser sent.
//
// The bytes are read twice, all at once and in those pieces, as the connection
// task reads them; both must give the same events, payloads and close code. No
// message may pass 16384 bytes, a text must be UTF-8, a control payload at most
// 125 bytes, and a close code one the relay may send. Every message read is then
// compressed the way the relay compresses its own and must inflate back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "websocket/deflate.hpp"
#include "websocket/frame_reader.hpp"

namespace {

namespace ws = qv::websocket;

constexpr std::size_t kMaxMessage = 16384;

void check(bool ok) {
  if (!ok) std::abort();
}

// Well-formed UTF-8, decoded the plain way, independent of the reader's own check.
bool utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

struct Seen {
  ws::ReadEvent event;
  std::string payload;
  std::uint16_t code;
  bool operator==(const Seen&) const = default;
};

// Reads `stream` delivered `piece` bytes at a time, as the connection task does:
// every whole frame in what has arrived is handled and dropped, the rest waits.
std::vector<Seen> read(std::span<const std::uint8_t> stream, std::size_t piece, int window_bits) {
  ws::FrameReader reader(kMaxMessage);
  if (window_bits) reader.accept_compressed(window_bits);
  std::vector<Seen> seen;
  std::vector<std::uint8_t> buffer;
  std::size_t delivered = 0;
  std::size_t frames = 0;
  while (delivered < stream.size()) {
    const std::size_t n = std::min(piece, stream.size() - delivered);
    buffer.insert(buffer.end(), stream.begin() + delivered, stream.begin() + delivered + n);
    delivered += n;
    std::size_t pos = 0;
    for (;;) {
      std::size_t used = 0;
      const ws::ReadEvent event = reader.next({buffer.data() + pos, buffer.size() - pos}, used);
      if (event == ws::ReadEvent::need_more) break;
      const auto p = reader.payload();
      seen.push_back({event, std::string(reinterpret_cast<const char*>(p.data()), p.size()), reader.close_code()});
      if (event == ws::ReadEvent::fail) {
        const std::uint16_t code = reader.close_code();
        check(code == ws::kCloseProtocolError || code == ws::kCloseBadPayload || code == ws::kCloseTooBig);
        // Nothing more is read once framing broke.
        std::size_t again = 0;
        check(reader.next({buffer.data() + pos, buffer.size() - pos}, again) == ws::ReadEvent::fail);
        return seen;
      }
      check(used >= 2 && used <= buffer.size() - pos);
      ++frames;
      check(reader.fragments() <= frames);
      switch (event) {
        case ws::ReadEvent::text:
          check(utf8(p));
          [[fallthrough]];
        case ws::ReadEvent::binary: check(p.size() <= kMaxMessage); break;
        case ws::ReadEvent::ping:
        case ws::ReadEvent::pong: check(p.size() <= 125); break;
        case ws::ReadEvent::close: {
          const std::uint16_t code = reader.close_code();
          check(code >= 1000 && code < 5000 && code != 1004 && code != 1005 && code != 1006 && code != 1015);
          return seen;
        }
        default: break;
      }
      pos += used;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const bool compressed = data[0] & 1;
  const int window_bits = compressed ? 8 + ((data[0] >> 1) & 7) : 0;
  const std::size_t piece = 1 + data[1];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  const std::vector<Seen> whole = read(stream, stream.size() + 1, window_bits);
  check(read(stream, piece, window_bits) == whole);

  std::string back;
  for (const Seen& s : whole) {
    if (s.event != ws::ReadEvent::text && s.event != ws::ReadEvent::binary) continue;
    const std::string z = ws::deflate_message(s.payload);
    const std::span<const std::uint8_t> zs(reinterpret_cast<const std::uint8_t*>(z.data()), z.size());
    check(ws::inflate_message(zs, 15, s.payload.size(), back) == ws::InflateResult::ok);
    check(back == s.payload);
  }
  return 0;
}
