#include "base/relay_counters_image.hpp"

#include <bit>
#include <cmath>
#include <span>
#include <type_traits>
#include <vector>

namespace qv::base {

namespace {

// Every family the metrics show, in the order they are written; a single counter
// is a family of one.
template <class Counters, class C = std::conditional_t<std::is_const_v<Counters>, const Counter, Counter>>
std::vector<std::span<C>> families(Counters& c) {
  return {c.packets_in,
          c.packets_out,
          c.bytes_in,
          c.bytes_out,
          {&c.frames_replayed, 1},
          {&c.gap_notices, 1},
          {&c.receivers_dropped, 1},
          {&c.status_pushes, 1},
          {&c.status_push_bytes, 1},
          c.upgrades_refused,
          c.connections_closed,
          c.control_messages,
          c.errors,
          {&c.websocket_bytes_received, 1},
          {&c.websocket_bytes_sent, 1}};
}

}  // namespace

void write_counters(ImageWriter& out, const RelayCounters& counters) {
  const auto all = families(counters);
  out.u32(static_cast<std::uint32_t>(all.size()));
  // Each family with its length, so an image whose families differ from this
  // build's is refused rather than read out of step.
  for (const auto& family : all) {
    out.u32(static_cast<std::uint32_t>(family.size()));
    for (const Counter& c : family) out.u64(c.value());
  }
  out.u64(std::bit_cast<std::uint64_t>(counters.started.seconds()));
}

void read_counters(ImageReader& in, RelayCounters& counters, std::uint32_t format) {
  check_image_format(format);
  const auto all = families(counters);
  if (in.u32() != all.size()) throw ImageError("another number of counter families");
  // Read whole before anything is added, so a refused image adds nothing.
  std::vector<std::uint64_t> values;
  for (const auto& family : all) {
    if (in.u32() != family.size()) throw ImageError("a counter family has another number of counters");
    for (std::size_t i = 0; i < family.size(); ++i) values.push_back(in.u64());
  }
  const double started = std::bit_cast<double>(in.u64());
  if (!std::isfinite(started) || started < 0) throw ImageError("a start time that is no time");

  std::size_t next = 0;
  for (const auto& family : all)
    for (Counter& c : family) c.add(values[next++]);
  if (started > 0) counters.started.carry_over(started);
}

}  // namespace qv::base
