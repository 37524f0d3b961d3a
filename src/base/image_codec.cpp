/*
 * Holds the out-of-line parts of the image format: strings as a u32 length followed by their
 * bytes, optionals as a flag followed by the value, and shared payloads and handles written once
 * and then referred to by number. The writer maps each object's address to a 1-based number in the
 * order it first meets it, and writes the contents only that first time. The reader stores what it
 * rebuilds in the same order, so a known number is an index, and only the next unused number may
 * bring a new object. Any short or malformed read throws ImageError.
 */
#include "base/image_codec.hpp"

#include <string>

namespace qv::base {

void check_image_format(std::uint32_t format) {
  // Only formats 1 through kImageFormat are accepted; 0 is never valid.
  if (format == 0 || format > kImageFormat) throw ImageError("an image format this relay cannot read");
}

void ImageWriter::bytes(std::string_view v) {
  u32(static_cast<std::uint32_t>(v.size()));
  out_.append(v);
}

void ImageWriter::optional_instant(const std::optional<Instant>& t) {
  boolean(t.has_value());
  if (t) instant(*t);
}

void ImageWriter::optional_bytes(const std::optional<std::string>& v) {
  boolean(v.has_value());
  if (v) bytes(*v);
}

// 0: no payload; n <= known: the payload numbered n; known + 1: a new one follows.
void ImageWriter::payload(const Payload& p) {
  if (!p) return u32(0);
  // try_emplace assigns size+1 only to an unseen address: the first payload gets 1, a second
  // distinct one gets 2, and the first again writes just 1.
  auto [it, added] = payloads_.try_emplace(p.get(), static_cast<std::uint32_t>(payloads_.size() + 1));
  u32(it->second);
  if (!added) return;
  // Holding the pointer keeps the address from being reused by a new payload while this writer
  // lives.
  payloads_held_.push_back(p);
  bytes(*p);
}

void ImageWriter::message(const Message& m) {
  u8(static_cast<std::uint8_t>(m.kind));
  payload(m.data);
}

// 0: no handle; n <= known: the handle numbered n; known + 1: a new one follows.
void ImageWriter::handle(const ConnHandle& h) {
  if (!h) return u32(0);
  auto [it, added] = handles_.try_emplace(h.get(), static_cast<std::uint32_t>(handles_.size() + 1));
  u32(it->second);
  if (!added) return;
  handles_held_.push_back(h);
  // The field order here, key, counted, network and then the closed flag, is the order handle() in
  // the reader expects.
  bytes(h->client().key);
  boolean(h->client().counted);
  bytes(h->client().network);
  boolean(h->closed());
}

std::optional<std::uint32_t> ImageWriter::handle_number(const ConnHandle& h) const {
  auto it = handles_.find(h.get());
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

bool ImageReader::boolean() {
  const auto v = u8();
  // Any byte other than 0 or 1 is refused, so a corrupt flag is never read as true.
  if (v > 1) throw ImageError("a flag is neither 0 nor 1");
  return v == 1;
}

std::string ImageReader::bytes(std::size_t limit) {
  const std::size_t n = u32();
  // The limit is checked before need, so an oversized length reports its own error before the end
  // of the image is considered.
  if (n > limit) throw ImageError("a string is longer than anything of its kind");
  need(n);
  std::string out(in_.substr(pos_, n));
  pos_ += n;
  return out;
}

std::optional<Instant> ImageReader::optional_instant() {
  if (!boolean()) return std::nullopt;
  return instant();
}

std::optional<std::string> ImageReader::optional_bytes(std::size_t limit) {
  if (!boolean()) return std::nullopt;
  return bytes(limit);
}

Payload ImageReader::payload() {
  const std::uint32_t n = u32();
  if (n == 0) return nullptr;
  // With three payloads read, 2 returns payloads_[1], 4 reads a new one, and 5 throws.
  if (n <= payloads_.size()) return payloads_[n - 1];
  if (n != payloads_.size() + 1) throw ImageError("a payload number skips ahead");
  payloads_.push_back(make_payload(bytes()));
  return payloads_.back();
}

Message ImageReader::message() {
  Message m;
  // close is the last MessageKind, so any value past it is refused.
  m.kind = static_cast<MessageKind>(choice(static_cast<std::uint8_t>(MessageKind::close)));
  m.data = payload();
  return m;
}

ConnHandle ImageReader::handle() {
  const std::uint32_t n = u32();
  if (n == 0) return nullptr;
  if (n <= handles_.size()) return handles_[n - 1];
  if (n != handles_.size() + 1) throw ImageError("a connection number skips ahead");
  ClientAddress client;
  client.key = bytes();
  client.counted = boolean();
  client.network = bytes();
  auto h = make_connection(std::move(client));
  // The rebuilt queue is still empty, so close drops nothing and only restores the closed state.
  if (boolean()) h->close();
  handles_.push_back(h);
  return h;
}

std::size_t ImageReader::count(std::size_t limit, std::size_t min_item_bytes) {
  const std::size_t n = u32();
  if (n > limit) throw ImageError("a count is over its limit");
  // Dividing avoids overflowing n times min_item_bytes: with 10 bytes left and 4 per item, 2
  // passes and 3 throws.
  if (min_item_bytes > 0 && n > remaining() / min_item_bytes) throw ImageError("a count is larger than the image");
  return n;
}

std::uint8_t ImageReader::choice(std::uint8_t last) {
  const auto v = u8();
  if (v > last) throw ImageError("an unknown enumeration value");
  return v;
}

void ImageReader::expect_end() const {
  if (!at_end()) throw ImageError("bytes follow the end of the image");
}

std::uint64_t ImageReader::fixed(int width) {
  need(static_cast<std::size_t>(width));
  std::uint64_t v = 0;
  // Little-endian order: byte i is shifted left by 8·i, so the bytes 01 02 read as 0x0201.
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
  pos_ += static_cast<std::size_t>(width);
  return v;
}

void ImageReader::need(std::size_t n) const {
  // Comparing against what remains, rather than adding n to pos_, cannot overflow for a huge n.
  if (n > remaining()) throw ImageError("the image ends early");
}

}  // namespace qv::base
