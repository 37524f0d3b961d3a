// The counters a scrape shows go on from where the old process left them, and the
// start time stays the first process's.
#include "base/relay_counters_image.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qv::base {
namespace {

// Every counter the metrics show, in no particular order.
std::vector<Counter*> every_counter(RelayCounters& c) {
  // Both fixtures' lists are built by this same walk, so index i names the same counter in each,
  // and the tests compare them by index.
  std::vector<Counter*> all;
  // The four families are ranges of Counter and are walked element by element.
  for (auto* family : {&c.packets_in, &c.packets_out, &c.bytes_in, &c.bytes_out})
    for (Counter& counter : *family) all.push_back(&counter);
  for (Counter& counter : c.upgrades_refused) all.push_back(&counter);
  for (Counter& counter : c.connections_closed) all.push_back(&counter);
  for (Counter& counter : c.control_messages) all.push_back(&counter);
  for (Counter& counter : c.errors) all.push_back(&counter);
  for (Counter* counter : {&c.frames_replayed, &c.gap_notices, &c.receivers_dropped, &c.status_pushes,
                           &c.status_push_bytes, &c.websocket_bytes_received, &c.websocket_bytes_sent})
    all.push_back(counter);
  return all;
}

// Serializes every counter and the start time into the bytes a new process would read.
std::string image_of(const RelayCounters& c) {
  ImageWriter w;
  write_counters(w, c);
  return w.take();
}

// The old process gets distinct values, so a counter read into the wrong slot shows up as a
// mismatch; the new one starts at 3 everywhere.
struct CountersImageTest : ::testing::Test {
  RelayCounters old_process, new_process;

  void SetUp() override {
    auto all = every_counter(old_process);
    // For example, the first counter gets 1000 and the second 1001.
    for (std::size_t i = 0; i < all.size(); ++i) all[i]->add(1000 + i);
    // The new process counted a little before it read the image.
    for (Counter* c : every_counter(new_process)) c->add(3);
  }
};

TEST_F(CountersImageTest, EveryCounterGoesOnFromTheOldValue) {
  old_process.started.note(1'700'000'000.5);
  new_process.started.note(1'800'000'000);
  const std::string image = image_of(old_process);
  ImageReader in(image);
  // The image's values are added onto what the new process already counted, so a counter that was
  // 1000 reads 1003.
  read_counters(in, new_process, kImageFormat);
  // The reader must have consumed the image exactly, with no bytes left over.
  EXPECT_TRUE(in.at_end());
  const auto before = every_counter(old_process), after = every_counter(new_process);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i]->value(), before[i]->value() + 3) << i;
  EXPECT_EQ(new_process.started.seconds(), 1'700'000'000.5);
  // Noting its own start later changes nothing.
  new_process.started.note(1'900'000'000);
  EXPECT_EQ(new_process.started.seconds(), 1'700'000'000.5);
}

// The old process never noted a start, so its image carries none.
TEST_F(CountersImageTest, AnUnknownStartLeavesTheNewProcesssOwn) {
  new_process.started.note(1'800'000'000);
  const std::string image = image_of(old_process);
  ImageReader in(image);
  read_counters(in, new_process, kImageFormat);
  EXPECT_EQ(new_process.started.seconds(), 1'800'000'000);
}

TEST_F(CountersImageTest, ARefusedImageAddsNothing) {
  old_process.started.note(1'700'000'000);
  const std::string image = image_of(old_process);
  std::vector<std::string> spoilt;
  // Every proper prefix of the image, from the empty string up to the last byte dropped.
  for (std::size_t n = 0; n < image.size(); ++n) spoilt.push_back(image.substr(0, n));
  std::string wrong_families = image;
  // Nudges the image's leading byte up by one.
  wrong_families[0] = char(wrong_families[0] + 1);
  spoilt.push_back(wrong_families);
  std::string short_family = image;
  short_family[4] = char(short_family[4] - 1);  // the first family's length
  spoilt.push_back(short_family);
  RelayCounters nan_start;
  nan_start.started.note(std::numeric_limits<double>::quiet_NaN());
  // A NaN start and a negative start are both written out, but the reader must refuse each of
  // them.
  spoilt.push_back(image_of(nan_start));
  RelayCounters negative_start;
  negative_start.started.note(-1);
  spoilt.push_back(image_of(negative_start));

  for (const auto& bytes : spoilt) {
    ImageReader in(bytes);
    EXPECT_THROW(read_counters(in, new_process, kImageFormat), ImageError) << bytes.size();
  }
  // Refusals happen before anything is applied: each counter keeps the new process's 3 and the
  // start stays unset.
  for (Counter* c : every_counter(new_process)) EXPECT_EQ(c->value(), 3u);
  EXPECT_EQ(new_process.started.seconds(), 0);

  ImageReader in(image);
  // A correct image under a different format number is refused too.
  EXPECT_THROW(read_counters(in, new_process, kImageFormat + 1), ImageError);
}

}  // namespace
}  // namespace qv::base
