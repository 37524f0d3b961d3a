// A connection handed to a new process between two frames of a message: the new
// reader, restored from the old one's image, reads the rest exactly as the old
// one would have, and refuses an image no reader could have written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "websocket/deflate.hpp"
#include "websocket/frame_reader.hpp"

namespace qv::websocket {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both readers in every case are built by fresh_reader with this limit. The over-the-limit case
// depends on it: two 40-byte frames make 80 bytes, which is more than 64.
constexpr std::size_t kLimit = 64;
constexpr int kWindowBits = 15;

// A masked client frame of a payload under 126 bytes.
Bytes frame(std::uint8_t first, std::string_view payload) {
  // The second byte is the mask bit 0x80 with the length in the low seven bits, which holds only
  // for payloads under 126 bytes. For example, a 3-byte payload gives 0x83.
  Bytes out{first, static_cast<std::uint8_t>(0x80 | payload.size())};
  const std::uint8_t key[4] = {0x12, 0x9a, 0x4c, 0xe1};
  out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(std::uint8_t(payload[i]) ^ key[i % 4]);
  return out;
}

// One message in pieces: the first frame with `opcode` (and RSV1 when
// `compressed`), then continuations, the last with FIN.
std::vector<Bytes> pieces(std::uint8_t opcode, bool compressed, const std::vector<std::string>& parts) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Only the first frame carries the opcode and RSV1 (0x40). Later frames use opcode 0, the
    // continuation, and only the last frame gets FIN (0x80), so a one-part message is a single FIN
    // frame.
    std::uint8_t first = i == 0 ? opcode : 0;
    if (i == 0 && compressed) first |= 0x40;
    if (i + 1 == parts.size()) first |= 0x80;
    out.push_back(frame(first, parts[i]));
  }
  return out;
}

struct Read {
  ReadEvent event = ReadEvent::need_more;
  std::string payload;
  std::uint16_t code = 0;
  bool operator==(const Read&) const = default;
};

// Feeds whole frames one at a time; the outcome of the last one read.
Read feed(FrameReader& reader, std::vector<Bytes> frames) {
  Read last;
  for (auto& f : frames) {
    std::size_t used = 0;
    // `used` is not checked, because each call hands the reader exactly one whole frame.
    last.event = reader.next(f, used);
    const auto p = reader.payload();
    last.payload.assign(reinterpret_cast<const char*>(p.data()), p.size());
    last.code = reader.close_code();
    // Frames after a failure are not fed, so the recorded outcome is the failure's.
    if (last.event == ReadEvent::fail) break;
  }
  return last;
}

FrameReader fresh_reader(bool compression) {
  FrameReader reader(kLimit);
  if (compression) reader.accept_compressed(kWindowBits);
  return reader;
}

std::string image_of(const FrameReader& reader) {
  base::ImageWriter out;
  reader.save(out);
  return out.take();
}

TEST(FrameReaderImage, TheRestOfAMessageReadsAsIfNothingHappened) {
  const std::string deflated = deflate_message("compressed text, compressed text, compressed text");
  // The message is cut into three nearly equal pieces, and the last one takes the remainder. A
  // 20-byte stream would split 6, 6 and 8.
  const std::size_t third = deflated.size() / 3;
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    bool compression;
  };
  const Case cases[] = {
      // U+20AC is E2 82 AC: split over three frames, byte by byte.
      {"text with a character split", pieces(1, false, {"ab\xE2", "\x82", "\xAC" "cd"}), false},
      {"text with a character split, then broken", pieces(1, false, {"ab\xE2", "\x82", "A"}), false},
      {"text ending inside a character", pieces(1, false, {"ab", "\xC3"}), false},
      {"binary", pieces(2, false, {std::string("\x00\x01", 2), "", "\xff"}), false},
      {"compressed text",
       pieces(1, true, {deflated.substr(0, third), deflated.substr(third, third), deflated.substr(2 * third)}), true},
      {"compressed binary", pieces(2, true, {deflated.substr(0, 5), deflated.substr(5)}), true},
      {"plain text where compression was agreed", pieces(1, false, {"x\xC3", "\xA9y"}), true},
      {"over the size limit", pieces(2, false, {std::string(40, 'a'), std::string(40, 'b')}), false},
  };
  for (const Case& c : cases) {
    FrameReader original = fresh_reader(c.compression);
    const Read expected = feed(original, c.frames);
    // The uninterrupted run must end the message or fail. Otherwise the handed-over reader would
    // have no outcome to match.
    ASSERT_NE(expected.event, ReadEvent::fragment) << c.name;
    // The handover happens after every frame but the last, so the old reader always stops
    // mid-message. A three-frame case is tried with split 1 and split 2.
    for (std::size_t split = 1; split < c.frames.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", handed over after frame " + std::to_string(split));
      FrameReader old_process = fresh_reader(c.compression);
      ASSERT_EQ(feed(old_process, {c.frames.begin(), c.frames.begin() + split}).event, ReadEvent::fragment);
      const std::string image = image_of(old_process);

      // The new reader is configured exactly like the old one before restore.
      FrameReader new_process = fresh_reader(c.compression);
      base::ImageReader in(image);
      new_process.restore(in, base::kImageFormat);
      // The image must be consumed to its last byte.
      EXPECT_TRUE(in.at_end());
      // The fragment count survives: it equals the number of frames the old reader took.
      EXPECT_EQ(new_process.fragments(), split);
      // Saving the restored reader reproduces the image byte for byte.
      EXPECT_EQ(image_of(new_process), image);
      // The remaining frames give the same event, payload and close code as the uninterrupted
      // reader.
      EXPECT_EQ(feed(new_process, {c.frames.begin() + split, c.frames.end()}), expected);
    }
  }
}

TEST(FrameReaderImage, BetweenMessagesNothingCarriesOver) {
  FrameReader old_process = fresh_reader(false);
  ASSERT_EQ(feed(old_process, pieces(1, false, {"whole", " message"})).event, ReadEvent::text);
  const std::string image = image_of(old_process);
  FrameReader new_process = fresh_reader(false);
  base::ImageReader in(image);
  new_process.restore(in, base::kImageFormat);
  EXPECT_TRUE(in.at_end());
  // Nothing of the finished message survives: there are no fragments, and a new message with
  // another opcode reads on its own.
  EXPECT_EQ(new_process.fragments(), 0u);
  EXPECT_EQ(feed(new_process, pieces(2, false, {"next"})), (Read{ReadEvent::binary, "next", 0}));
  // A continuation of nothing is still refused.
  FrameReader again = fresh_reader(false);
  base::ImageReader in_again(image);
  again.restore(in_again, base::kImageFormat);
  // A FIN continuation (0x80, opcode 0) must fail after restore, so the image cannot claim that a
  // message is open.
  EXPECT_EQ(feed(again, {frame(0x80, "x")}).event, ReadEvent::fail);
}

TEST(FrameReaderImage, ImagesNoReaderCouldHaveWrittenAreRefused) {
  // Writes an image field by field. With the two leading booleans false then true, the sound image
  // below restores, so each case departs from it in one field.
  const auto assembling = [](std::uint8_t op, std::uint32_t fragments, bool compressed, std::string bytes) {
    base::ImageWriter w;
    w.boolean(false);
    w.boolean(true);
    w.u8(op);
    w.u32(fragments);
    w.boolean(compressed);
    w.bytes(bytes);
    return w.take();
  };
  FrameReader failed = fresh_reader(false);
  ASSERT_EQ(feed(failed, {frame(0x80, "x")}).event, ReadEvent::fail);
  // A restorable image: a text message two frames in, whose bytes end inside a code point. That is
  // allowed while later frames may still complete it.
  const std::string sound = assembling(1, 2, false, "ab\xE2\x82");

  struct Case {
    const char* name;
    std::string image;
    bool compression;
  };
  std::vector<Case> cases = {
      {"a reader that failed", image_of(failed), false},
      {"a continuation as the message's opcode", assembling(0, 1, false, "x"), false},
      {"a control opcode", assembling(9, 1, false, "x"), false},
      {"no fragments so far", assembling(2, 0, false, "x"), false},
      {"compressed where compression was not agreed", assembling(1, 1, true, "x"), false},
      {"more bytes than a message may have", assembling(2, 2, false, std::string(kLimit + 1, 'x')), false},
      {"text that is not UTF-8 so far", assembling(1, 1, false, "a\xFF"), false},
      {"text with a surrogate so far", assembling(1, 1, false, "\xED\xA0"), false},
  };
  // Every strict prefix of the sound image, from empty to one byte short, is added as a case. They
  // share a name, so the failure message also prints the image size.
  for (std::size_t n = 0; n < sound.size(); ++n) cases.push_back({"cut short", sound.substr(0, n), false});
  for (const Case& c : cases) {
    FrameReader reader = fresh_reader(c.compression);
    base::ImageReader in(c.image);
    EXPECT_THROW(reader.restore(in, base::kImageFormat), base::ImageError) << c.name << " " << c.image.size();
  }
  FrameReader reader = fresh_reader(false);
  base::ImageReader in(sound);
  EXPECT_NO_THROW(reader.restore(in, base::kImageFormat));
  base::ImageReader later_format(sound);
  // A format number one past kImageFormat is refused, even for a sound image.
  EXPECT_THROW(fresh_reader(false).restore(later_format, base::kImageFormat + 1), base::ImageError);
}

}  // namespace
}  // namespace qv::websocket
