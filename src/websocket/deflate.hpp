#pragma once
// The bytes of a permessage-deflate message: raw deflate, each message standing
// alone, with the 00 00 FF FF of the final flush left off (RFC 7692).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::websocket {

// Text messages shorter than this go out as they are: deflate would save a few
// bytes at best and cost a compressor's set-up.
inline constexpr std::size_t kCompressMin = 256;

// The message compressed on its own, with a window no larger than it needs, by a
// compressor this thread keeps for the next message. Any raw-deflate inflater with
// a 32 KiB window reads it, and it does not depend on earlier messages.
std::string deflate_message(std::string_view message);

enum class InflateResult : std::uint8_t { ok, too_big, corrupt };

// Inflates one message into `out` with a window of `window_bits`, stopping as soon
// as the output would pass `limit` bytes, so a small compressed bomb costs no more
// than a message of the limit's size. The inflater lives for this call only. The
// message may end with a final block, followed at most by what the receiver's
// tail leaves of an empty stored block.
InflateResult inflate_message(std::span<const std::uint8_t> compressed, int window_bits, std::size_t limit,
                              std::string& out);

}  // namespace qv::websocket
