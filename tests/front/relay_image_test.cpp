// What goes ahead of an upgrade's image, and which formats a relay reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/image_codec.hpp"
#include "front/relay_image.hpp"

namespace qv::front {
namespace {

TEST(RelayImage, HeaderRoundTrip) {
  // The size 123456789012 does not fit in 32 bits and 513 does not fit in one byte, so the round
  // trip checks that neither field is cut to a narrower width.
  const ImageHeader header{7, 123456789012ull, 513};
  const auto read = read_image_header(write_image_header(header));
  EXPECT_EQ(read.format, 7u);
  EXPECT_EQ(read.size, 123456789012ull);
  EXPECT_EQ(read.descriptors, 513u);
}

TEST(RelayImage, HeaderRefusals) {
  const std::string good = write_image_header({1, 10, 2});
  std::string wrong_magic = good;
  // A one-bit change at byte 6 of an otherwise valid header must be enough for read_image_header
  // to throw.
  wrong_magic[6] ^= 1;
  const std::string too_many = write_image_header({1, 10, 100000});
  // Each input must throw base::ImageError: empty, one byte short, one byte too long, the altered
  // byte, 100000 descriptors, and a short unrelated string; on failure the message prints the
  // input's size.
  for (const std::string& bytes : {std::string(), good.substr(0, good.size() - 1), good + "x", wrong_magic,
                                   too_many, std::string("hello")}) {
    EXPECT_THROW(read_image_header(bytes), base::ImageError) << bytes.size();
  }
}

TEST(RelayImage, ARelayReadsItsFormatAndTheOneBefore) {
  struct Case {
    std::uint32_t image, mine;
    bool read;
  };
  // A relay whose own format is N reads only N and N-1: format 1 reads 1 but not 0 or 2, and
  // format 3 reads 2 and 3 but not 1 or 4; a nullopt from format_refusal means readable.
  for (const Case& c : {Case{1, 1, true}, Case{0, 1, false}, Case{2, 1, false}, Case{2, 3, true}, Case{3, 3, true},
                        Case{1, 3, false}, Case{4, 3, false}}) {
    EXPECT_EQ(!format_refusal(c.image, c.mine).has_value(), c.read) << c.image << " by " << c.mine;
  }
  // Format 3 names the pair "formats 2 and 3", while format 1 names only "format 1", since it
  // reads no format 0.
  EXPECT_EQ(format_refusal(1, 3), "state format 1 is unknown to this relay (it reads formats 2 and 3)");
  EXPECT_EQ(format_refusal(3, 1), "state format 3 is unknown to this relay (it reads format 1)");
}

}  // namespace
}  // namespace qv::front
