#pragma once
// A relay handed over to a new one through its image, as a new process takes over
// from a running one: same clock instant, a random source in the same position,
// the state read from the bytes, each browser's connection mapped to the handle
// the image restored for it and its seat binding carried along.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/image_codec.hpp"
#include "lobby/activity.hpp"
#include "lobby/state_image.hpp"
#include "quick/quick_fixture.hpp"

namespace qv::testing {

inline constexpr int kImageBrowsers = 6;

struct ImageRelay : QuickFixture {
  std::array<Browser, kImageBrowsers> browsers;
  // The shell's one-shot timer of a deferred status push: when it is due.
  std::optional<Instant> status_timer;

  ImageRelay() {
    state.status_push.wake_after = [this](Duration d) {
      EXPECT_FALSE(status_timer.has_value()) << "a second timer while one is armed";
      status_timer = clock.now() + d;
    };
  }
  ImageRelay(const ImageRelay&) = delete;
  ImageRelay& operator=(const ImageRelay&) = delete;

  void advance(Duration d) {
    clock.advance(d);
    if (status_timer && clock.now() >= *status_timer) {
      status_timer.reset();
      lobby::status_push_timer_fired(state);
    }
  }
};

// Every message waiting in a queue as its kind and bytes, removed from the queue.
inline std::vector<std::pair<MessageKind, std::string>> wire_messages(const ConnHandle& c) {
  std::vector<std::pair<MessageKind, std::string>> out;
  for (auto& m : LobbyFixture::drain(c)) out.emplace_back(m.kind, m.data ? std::string(*m.data) : std::string());
  return out;
}

inline std::string image_of(const lobby::RelayState& state) {
  base::ImageWriter out;
  lobby::write_relay_state(out, state);
  return out.take();
}

// The new relay made from `from`'s image. Browsers whose connection the state
// never named get a fresh connection, closed when theirs was.
inline std::unique_ptr<ImageRelay> hand_over(const ImageRelay& from) {
  base::ImageWriter out;
  lobby::write_relay_state(out, from.state);
  const std::size_t state_bytes = out.data().size();
  for (const auto& b : from.browsers) lobby::write_seat(out, b.seat);

  auto to = std::make_unique<ImageRelay>();
  to->clock.t = from.clock.t;
  to->clock.unix = from.clock.unix;
  to->random = from.random;
  to->state.community_relay = from.state.community_relay;
  base::ImageReader in(out.data());
  lobby::read_relay_state(in, to->state, base::kImageFormat);
  for (auto& b : to->browsers) b.seat = lobby::read_seat(in, base::kImageFormat);
  EXPECT_TRUE(in.at_end());

  // What was read writes the same bytes again.
  EXPECT_EQ(image_of(to->state), out.data().substr(0, state_bytes)) << "the image does not survive a round trip";

  for (std::size_t i = 0; i < from.browsers.size(); ++i) {
    const ConnHandle& old = from.browsers[i].conn;
    if (auto n = out.handle_number(old)) {
      to->browsers[i].conn = in.handles().at(*n - 1);
    } else {
      to->browsers[i].conn = make_connection(old->client());
      if (old->closed()) to->browsers[i].conn->close();
    }
  }
  lobby::resume_status_push(to->state);
  return to;
}

}  // namespace qv::testing
