#include "websocket/frame_reader.hpp"

#include <cstring>

#include "websocket/deflate.hpp"

namespace qv::websocket {
namespace {

bool is_control(std::uint8_t op) { return op >= 8; }
bool is_known(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// Codes a peer may put in its Close frame: the registered ones (1014, bad gateway,
// came after RFC 6455) and those of applications. Codes the protocol keeps for
// itself (1004-1006, 1015), the unassigned rest below 3000 and anything from 5000
// on are not codes a peer may send, so the answer to them is a protocol error
// rather than an echo.
bool valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

void unmask(std::uint8_t* data, std::size_t size, const std::uint8_t key[4]) {
  std::uint64_t wide;
  std::uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[i % 4];
  std::memcpy(&wide, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= wide;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < size; ++i) data[i] ^= key[i % 4];
}

}  // namespace

ReadEvent FrameReader::next(std::span<std::uint8_t> bytes, std::size_t& consumed) {
  consumed = 0;
  payload_ = {};
  if (failed_) return ReadEvent::fail;
  // An inflated message is used before the next frame is read; a large one does
  // not keep its memory.
  if (inflated_.capacity() > 4096) std::string().swap(inflated_);
  if (bytes.size() < 2) return ReadEvent::need_more;

  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  const bool fin = b0 & 0x80;
  const std::uint8_t op = b0 & 0x0F;
  // RSV1 on the first frame of a data message marks it compressed, once agreed.
  const bool compressed = (b0 & 0x70) == 0x40 && inflate_bits_ != 0 && (op == 1 || op == 2);
  const bool rsv = (b0 & 0x70) && !compressed;
  const bool masked = b1 & 0x80;
  std::uint64_t length = b1 & 0x7F;
  std::size_t header = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (bytes.size() < header) return ReadEvent::need_more;

  // The checks come in a fixed order, so a browser breaking several rules at once
  // always sees the same code.
  if (op == 1 || op == 2) {
    if (assembling_) return fail(kCloseProtocolError);  // a new message inside a fragmented one
    if (rsv) return fail(kCloseProtocolError);
  } else if (op == 0) {
    if (!assembling_) return fail(kCloseProtocolError);  // a continuation of nothing
    if (rsv) return fail(kCloseProtocolError);
  } else {
    if (!is_known(op)) return fail(kCloseProtocolError);
    if (!fin) return fail(kCloseProtocolError);          // control frames are never fragmented
    if (length > 125) return fail(kCloseProtocolError);  // and never long
    if (rsv) return fail(kCloseProtocolError);
  }
  if (!masked) return fail(kCloseProtocolError);  // a browser always masks
  if (is_control(op) && bytes.size() < header + length) return ReadEvent::need_more;

  if (length == 126) {
    length = (std::uint64_t(bytes[2]) << 8) | bytes[3];
    if (length < 126) return fail(kCloseProtocolError);  // not the shortest encoding
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
    // A length with its top bit set is malformed, not merely large.
    if (length >> 63) return fail(kCloseProtocolError);
    if (length < 65536) return fail(kCloseProtocolError);
  }
  if (!is_control(op)) {
    const std::uint64_t so_far = op == 0 ? assembly_.size() : 0;
    if (length > max_message_ || so_far + length > max_message_) return fail(kCloseTooBig);
  }
  if (bytes.size() - header < length) return ReadEvent::need_more;

  std::uint8_t* body = bytes.data() + header;
  const std::size_t size = static_cast<std::size_t>(length);
  unmask(body, size, bytes.data() + header - 4);
  consumed = header + size;
  const std::span<const std::uint8_t> data(body, size);

  switch (op) {
    case 8: return read_close(data);
    case 9: payload_ = data; return ReadEvent::ping;
    case 10: payload_ = data; return ReadEvent::pong;
    default: break;
  }

  if (op != 0) {
    message_op_ = static_cast<Opcode>(op);
    fragments_ = 0;
    utf8_.reset();
    compressed_ = compressed;
  }
  const bool text = message_op_ == Opcode::text;
  // A compressed message is checked once inflated.
  if (text && !compressed_ && !utf8_.write(data)) return fail(kCloseBadPayload);
  if (!fin) {
    if (op != 0) assembly_.clear();
    assembly_.append(reinterpret_cast<const char*>(body), size);
    assembling_ = true;
    ++fragments_;
    return ReadEvent::fragment;
  }
  if (compressed_) {
    if (op == 0) {
      assembly_.append(reinterpret_cast<const char*>(body), size);
      assembling_ = false;
      fragments_ = 0;
      return finish_compressed({reinterpret_cast<const std::uint8_t*>(assembly_.data()), assembly_.size()});
    }
    return finish_compressed(data);
  }
  if (text && !utf8_.finish()) return fail(kCloseBadPayload);
  if (op == 0) {
    assembly_.append(reinterpret_cast<const char*>(body), size);
    payload_ = {reinterpret_cast<const std::uint8_t*>(assembly_.data()), assembly_.size()};
    assembling_ = false;
    fragments_ = 0;
  } else {
    payload_ = data;
  }
  return text ? ReadEvent::text : ReadEvent::binary;
}

ReadEvent FrameReader::finish_compressed(std::span<const std::uint8_t> compressed) {
  switch (inflate_message(compressed, inflate_bits_, max_message_, inflated_)) {
    case InflateResult::ok: break;
    case InflateResult::too_big: return fail(kCloseTooBig);  // refused like a message that large
    case InflateResult::corrupt: return fail(kCloseBadPayload);
  }
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(inflated_.data()),
                                              inflated_.size());
  const bool text = message_op_ == Opcode::text;
  if (text && (!utf8_.write(message) || !utf8_.finish())) return fail(kCloseBadPayload);
  payload_ = message;
  return text ? ReadEvent::text : ReadEvent::binary;
}

ReadEvent FrameReader::read_close(std::span<const std::uint8_t> body) {
  if (body.empty()) {
    code_ = kCloseNormal;  // no code given: the answer is a normal closure
    return ReadEvent::close;
  }
  if (body.size() == 1) return fail(kCloseProtocolError);
  const std::uint16_t code = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
  if (!valid_close_code(code)) return fail(kCloseProtocolError);
  Utf8Stream reason;
  if (!reason.write(body.subspan(2)) || !reason.finish()) return fail(kCloseProtocolError);
  code_ = code;
  return ReadEvent::close;
}

// Outside a fragmented message nothing carries over to the next frame: its first
// frame sets the opcode, the compression and the UTF-8 check afresh.
void FrameReader::save(base::ImageWriter& out) const {
  out.boolean(failed_);
  out.boolean(assembling_);
  if (!assembling_) return;
  out.u8(static_cast<std::uint8_t>(message_op_));
  out.u32(static_cast<std::uint32_t>(fragments_));
  out.boolean(compressed_);
  out.bytes(assembly_);
}

void FrameReader::restore(base::ImageReader& in, std::uint32_t format) {
  base::check_image_format(format);
  if (in.boolean()) throw base::ImageError("a failed frame reader is never handed over");
  if (!in.boolean()) {
    assembling_ = false;
    fragments_ = 0;
    return;
  }
  const std::uint8_t op = in.u8();
  if (op != static_cast<std::uint8_t>(Opcode::text) && op != static_cast<std::uint8_t>(Opcode::binary))
    throw base::ImageError("a fragmented message is neither text nor binary");
  const std::uint32_t fragments = in.u32();
  if (fragments == 0) throw base::ImageError("a fragmented message without fragments");
  const bool compressed = in.boolean();
  if (compressed && inflate_bits_ == 0) throw base::ImageError("a compressed message where compression was not agreed");
  std::string assembly = in.bytes(max_message_);
  // The UTF-8 check of a plain text stands where the bytes so far leave it, so it
  // is brought there again by reading them; bytes that could not have passed it are
  // refused.
  Utf8Stream utf8;
  if (op == static_cast<std::uint8_t>(Opcode::text) && !compressed &&
      !utf8.write({reinterpret_cast<const std::uint8_t*>(assembly.data()), assembly.size()}))
    throw base::ImageError("a text message so far is not UTF-8");

  assembling_ = true;
  message_op_ = static_cast<Opcode>(op);
  fragments_ = fragments;
  compressed_ = compressed;
  assembly_ = std::move(assembly);
  utf8_ = utf8;
}

}  // namespace qv::websocket
