#pragma once
// The relay's state as bytes, for handing a running relay over to a new process:
// fixed-width little-endian numbers, length-prefixed strings, instants of the
// monotonic clock (the same clock in both processes, so a reconnect window keeps
// exactly the time it had left), shared payloads written once, and connection
// handles numbered in the order they are first met. Reading never trusts the
// bytes: every count is checked against what is left, and anything malformed
// throws `ImageError`, which leaves the old process serving.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"

namespace qv::base {

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The layout this build writes. A reader is told the format of the image it reads,
// so a later build can still read what an earlier one wrote.
inline constexpr std::uint32_t kImageFormat = 1;
// Throws unless this build can read images of `format`.
void check_image_format(std::uint32_t format);

class ImageWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(std::uint16_t v) { fixed(v, 2); }
  void u32(std::uint32_t v) { fixed(v, 4); }
  void u64(std::uint64_t v) { fixed(v, 8); }
  void i64(std::int64_t v) { fixed(static_cast<std::uint64_t>(v), 8); }
  void bytes(std::string_view v);
  void instant(Instant t) { i64(t.time_since_epoch().count()); }
  void duration(Duration d) { i64(d.count()); }
  void optional_instant(const std::optional<Instant>& t);
  void optional_bytes(const std::optional<std::string>& v);

  // A shared payload: its bytes the first time, its number afterwards, so a packet
  // waiting in eight queues and a replay buffer is written once and read back as
  // one buffer again. A null payload is written as such.
  void payload(const Payload& p);
  // A queued message: its kind and payload.
  void message(const Message& m);
  // A connection handle: its client address and whether its queue is closed the
  // first time, its number afterwards. Queue contents are not part of it.
  void handle(const ConnHandle& h);
  // The number `handle` gave this handle, or nothing when it was not written yet.
  std::optional<std::uint32_t> handle_number(const ConnHandle& h) const;

  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void fixed(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }

  std::string out_;
  std::unordered_map<const PayloadText*, std::uint32_t> payloads_;
  std::unordered_map<const OutboundQueue*, std::uint32_t> handles_;
  // Numbers are keyed by address, so what was numbered is held until the writer
  // goes: a payload or queue freed between two writes must not lend its address,
  // and with it its number, to a new one.
  std::vector<Payload> payloads_held_;
  std::vector<ConnHandle> handles_held_;
};

class ImageReader {
 public:
  explicit ImageReader(std::string_view bytes) : in_(bytes) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  bool boolean();
  std::uint16_t u16() { return static_cast<std::uint16_t>(fixed(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
  std::uint64_t u64() { return fixed(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(fixed(8)); }
  // A string of at most `limit` bytes.
  std::string bytes(std::size_t limit = SIZE_MAX);
  Instant instant() { return Instant(Duration(i64())); }
  Duration duration() { return Duration(i64()); }
  std::optional<Instant> optional_instant();
  std::optional<std::string> optional_bytes(std::size_t limit = SIZE_MAX);
  Payload payload();
  Message message();
  // A handle as `ImageWriter::handle` wrote it: made afresh (closed again when it
  // was closed) the first time, the same handle afterwards.
  ConnHandle handle();
  // Every handle read so far, by number.
  const std::vector<ConnHandle>& handles() const { return handles_; }

  // A count of items that each take at least `min_item_bytes`, checked against
  // both `limit` and the bytes left, so a corrupt count cannot ask for gigabytes.
  std::size_t count(std::size_t limit, std::size_t min_item_bytes = 1);
  // An enumeration's value, checked to be at most `last`.
  std::uint8_t choice(std::uint8_t last);

  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  // The image must end here.
  void expect_end() const;

 private:
  std::uint64_t fixed(int width);
  void need(std::size_t n) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<Payload> payloads_;
  std::vector<ConnHandle> handles_;
};

}  // namespace qv::base
