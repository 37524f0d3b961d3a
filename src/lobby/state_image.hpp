#pragma once
// The relay state as bytes, so a new process can take over from a running one
// and go on exactly where it stopped: every room with its seats and reliable
// streams, the quick-match queue, the visitor tables, the walk schedules and the
// pacing of status pushes. What start-up sets (the community relay flag, the room
// caps per address) is the new process's own and not part of the image.
#include <cstdint>

#include "base/image_codec.hpp"
#include "lobby/state.hpp"

namespace qv::lobby {

void write_relay_state(base::ImageWriter& out, const RelayState& state);

// Fills `state`, freshly made with its clock, random source and start-up settings,
// from an image of `format`. Throws base::ImageError on anything malformed or
// impossible, leaving `state` as it was. A status push owed by the old process is
// not sent or timed here: `resume_status_push` does that once the shell is ready.
void read_relay_state(base::ImageReader& in, RelayState& state, std::uint32_t format);

// The seat a connection believes it owns, which its connection task keeps: written
// without the room it last found, which the new table looks up again.
void write_seat(base::ImageWriter& out, const Seat& seat);
Seat read_seat(base::ImageReader& in, std::uint32_t format);

}  // namespace qv::lobby
