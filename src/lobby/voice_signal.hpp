#pragma once
// The shape of a voice signal the relay agrees to forward between two browsers.
// The relay does not negotiate calls; it only refuses what could carry anything but
// an audio call (a video offer, an oversized description, a stray object).
#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>

namespace qv::lobby {

inline constexpr std::size_t kMaxSdpBytes = 12000;
inline constexpr std::size_t kMaxCandidateBytes = 2048;

// At least one "m=audio " media line and no media line of another kind. Lines end
// at a line feed; a carriage return just before it belongs to the line end.
bool sdp_audio_only(std::string_view sdp);

// An object with exactly one member: "talking" (a boolean), "description" (an
// "offer" or "answer" with an audio-only sdp) or "candidate" (null, or an object
// whose "candidate" text is short enough).
bool voice_signal_valid(const boost::json::value& signal);

}  // namespace qv::lobby
