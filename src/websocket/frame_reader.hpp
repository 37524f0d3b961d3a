#pragma once
// Reads the frames a browser sends, as RFC 6455 says a server must: masked,
// no reserved bits, control frames whole and short, fragments in order, text in
// UTF-8, no message over the size limit. It sees bytes only, never a socket, so
// the connection task hands it whatever the socket delivered and acts on what it
// reports, one frame at a time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/image_codec.hpp"
#include "base/utf8.hpp"

namespace qv::websocket {

enum class Opcode : std::uint8_t { cont = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes the relay answers with.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseBadPayload = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// The largest frame header a client may send: 2 bytes, 8 of length, 4 of mask.
inline constexpr std::size_t kMaxClientHeader = 14;

enum class ReadEvent : std::uint8_t {
  need_more,  // the bytes end inside a frame
  fragment,   // a data frame that does not end its message: nothing to act on yet
  text,       // a complete Text message in payload()
  binary,     // a complete Binary message in payload()
  ping,       // payload() is the Ping's payload
  pong,       // payload() is the Pong's payload
  close,      // the browser closes; close_code() is the code to answer with
  fail,       // framing broken; close_code() is the code to close with. Nothing more is read.
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Looks at the frame at the front of `bytes` and unmasks its payload in place.
  // Unless the result is need_more, the frame took the first `consumed` bytes; the
  // caller drops them once it has acted on the event, since payload() may point
  // into them. A header that breaks the rules fails at once, before its payload
  // has arrived.
  ReadEvent next(std::span<std::uint8_t> bytes, std::size_t& consumed);

  // Once permessage-deflate is agreed: the first frame of a data message may set
  // RSV1, and such a message is inflated (window of `window_bits`) before it is
  // checked and reported; the size limit applies to what it inflates to.
  void accept_compressed(int window_bits) { inflate_bits_ = window_bits; }

  std::span<const std::uint8_t> payload() const { return payload_; }
  std::uint16_t close_code() const { return code_; }
  // Frames of the message being assembled so far (0 outside a fragmented message).
  std::size_t fragments() const { return fragments_; }

  // A connection handed to a new process between two frames: the message being
  // assembled goes along (its opcode, pieces, whether it is compressed, and its
  // bytes so far), so the next piece continues it. A reader that failed is never
  // handed over, since its connection is closing; restore refuses one. The size
  // limit and the compression window are the new reader's own, from its
  // constructor and `accept_compressed`, which restore must follow.
  void save(base::ImageWriter& out) const;
  void restore(base::ImageReader& in, std::uint32_t format);

 private:
  ReadEvent fail(std::uint16_t code) {
    failed_ = true;
    code_ = code;
    return ReadEvent::fail;
  }
  ReadEvent read_close(std::span<const std::uint8_t> body);
  ReadEvent finish_compressed(std::span<const std::uint8_t> compressed);

  const std::size_t max_message_;
  bool failed_ = false;
  bool assembling_ = false;  // a fragmented message has begun and not ended
  Opcode message_op_ = Opcode::binary;
  std::size_t fragments_ = 0;
  std::string assembly_;  // the fragments so far; unfragmented messages skip it
  int inflate_bits_ = 0;  // 0 while compression is not agreed
  bool compressed_ = false;  // the message being read was compressed
  std::string inflated_;  // the last compressed message, inflated
  Utf8Stream utf8_;
  std::span<const std::uint8_t> payload_;
  std::uint16_t code_ = 0;
};

}  // namespace qv::websocket
