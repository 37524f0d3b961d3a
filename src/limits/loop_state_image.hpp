#pragma once
// One connection's counters, rate windows and keep-alive schedule as bytes, for a
// connection handed to a new process: its windows and limits go on where they
// were, so a browser near a rate limit or an idle limit is treated the same.
#include <cstdint>
#include <utility>

#include "base/image_codec.hpp"
#include "limits/connection_limits.hpp"

namespace qv::limits {

void write_loop_state(base::ImageWriter& out, const LoopState& loop, const TickSchedule& ticks);

// Throws base::ImageError on counts or instants the loop could not have reached.
std::pair<LoopState, TickSchedule> read_loop_state(base::ImageReader& in, std::uint32_t format);

}  // namespace qv::limits
