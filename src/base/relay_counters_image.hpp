#pragma once
// The process's counters as bytes: a relay handed over to a new process goes on
// counting from where the old one stopped, so no rate shows a drop and no counter
// a reset, and its start time stays the first process's.
#include <cstdint>

#include "base/image_codec.hpp"
#include "base/relay_counters.hpp"

namespace qv::base {

void write_counters(ImageWriter& out, const RelayCounters& counters);

// Adds the saved values to `counters` (the new process's, which have counted
// nothing yet, or only what it did before the hand-over) and carries over the
// saved start time when one was known.
void read_counters(ImageReader& in, RelayCounters& counters, std::uint32_t format);

}  // namespace qv::base
