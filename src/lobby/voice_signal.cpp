/*
 * Checks a voice signal's JSON shape before the relay forwards it: `voice_signal_valid` dispatches
 * on the single member, sending a description to `description_valid`, which needs an offer or
 * answer whose sdp fits `kMaxSdpBytes` and passes `sdp_audio_only`, and a candidate to
 * `candidate_valid`.
 */
#include "lobby/voice_signal.hpp"

#include <boost/json/value.hpp>

namespace qv::lobby {

namespace {

bool description_valid(const boost::json::value& v) {
  const auto* obj = v.if_object();
  if (!obj) return false;
  const auto* type = obj->if_contains("type");
  const auto* kind = type ? type->if_string() : nullptr;
  if (!kind || (*kind != "offer" && *kind != "answer")) return false;
  const auto* sdp_value = obj->if_contains("sdp");
  const auto* sdp = sdp_value ? sdp_value->if_string() : nullptr;
  return sdp && sdp->size() <= kMaxSdpBytes && sdp_audio_only(*sdp);
}

bool candidate_valid(const boost::json::value& v) {
  if (v.is_null()) return true;  // the end of the candidate list
  const auto* obj = v.if_object();
  if (!obj) return false;
  const auto* text_value = obj->if_contains("candidate");
  const auto* text = text_value ? text_value->if_string() : nullptr;
  return text && text->size() <= kMaxCandidateBytes;
}

}  // namespace

bool sdp_audio_only(std::string_view sdp) {
  bool has_audio = false;
  // Each pass takes the text up to the next line feed, so "m=audio 9 ...\nm=video 9 ..." is
  // refused on its second line.
  while (true) {
    const auto lf = sdp.find('\n');
    const auto line = sdp.substr(0, lf);  // a CR before the LF stays, it cannot change the prefix
    if (line.starts_with("m=")) {
      if (!line.starts_with("m=audio ")) return false;
      has_audio = true;
    }
    // The last line, with no line feed after it, has already been checked here, so an sdp with no
    // line feed is checked as a single line.
    if (lf == std::string_view::npos) break;
    sdp.remove_prefix(lf + 1);
  }
  return has_audio;
}

bool voice_signal_valid(const boost::json::value& signal) {
  const auto* obj = signal.if_object();
  // With exactly one member allowed, {"talking":true,"candidate":null} is refused even though each
  // member alone would pass.
  if (!obj || obj->size() != 1) return false;
  const auto& [key, value] = *obj->begin();
  if (key == "talking") return value.is_bool();
  if (key == "description") return description_valid(value);
  if (key == "candidate") return candidate_valid(value);
  return false;
}

}  // namespace qv::lobby
