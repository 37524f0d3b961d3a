// Which voice signals the relay forwards.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lobby/voice_signal.hpp"

namespace qv::lobby {
namespace {

// Wraps a type and an SDP text in the session-description shape, then serializes it, so these
// cases are parsed from text exactly like the hand-written JSON cases in the table.
std::string description(std::string_view type, std::string_view sdp) {
  boost::json::object inner{{"type", type}, {"sdp", sdp}};
  return boost::json::serialize(boost::json::object{{"description", inner}});
}

// Builds a candidate signal whose inner "candidate" string is `bytes` ASCII letters long, so the
// length under test equals the byte count; the table uses it at kMaxCandidateBytes and one past
// it.
std::string candidate_of(std::size_t bytes) {
  return boost::json::serialize(
      boost::json::object{{"candidate", boost::json::object{{"candidate", std::string(bytes, 'c')}}}});
}

// An audio-only description padded to exactly `bytes` bytes.
std::string sdp_of(std::size_t bytes) {
  // The fixed prefix is 42 bytes: a version line, one audio media line and the start of an
  // attribute line that the padding fills.
  std::string sdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=x:";
  // Leaves room for the closing CRLF, so `bytes` must be at least 44; for example, 100 gives 42
  // prefix bytes, 56 padding bytes and 2 line-end bytes.
  sdp.append(bytes - sdp.size() - 2, 'p');
  sdp += "\r\n";
  return sdp;
}

// Each row pairs a signal with the verdict voice_signal_valid must give: a lone boolean "talking",
// an offer or answer description, or a candidate that is null or an object with a string
// "candidate".
TEST(VoiceSignal, ValidityTable) {
  const std::string audio = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n";
  struct Case {
    std::string json;
    bool valid;
  };
  // As the rows show, "type" must be exactly "offer" or "answer", the SDP needs an "m=audio " line
  // at a line start and no other media kind, and mixing kinds or giving wrong member types is
  // refused, while unknown members inside a description are allowed.
  const Case cases[] = {
      {R"({"talking":true})", true},
      {R"({"talking":false})", true},
      {R"({"talking":1})", false},
      {R"({"talking":"true"})", false},
      {R"({})", false},
      {R"({"talking":true,"candidate":null})", false},
      {R"({"other":true})", false},
      {R"(null)", false},
      {R"([{"talking":true}])", false},
      {R"("talking")", false},
      {description("offer", audio), true},
      {description("answer", audio), true},
      {description("pranswer", audio), false},
      {description("Offer", audio), false},
      {description("offer", "v=0\nm=audio 9 RTP/AVP 0\n"), true},  // bare LF line ends
      {description("offer", "m=audio 9 RTP/AVP 0"), true},          // no line end at all
      {description("offer", audio + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), false},
      {description("offer", audio + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), false},
      {description("offer", "v=0\r\na=group:BUNDLE 0\r\n"), false},  // no media line
      {description("offer", "v=0\r\nm=audio\r\n"), false},           // "m=audio" without its space
      {description("offer", " m=audio 9 RTP/AVP 0\r\n"), false},     // not at a line start
      {description("offer", sdp_of(kMaxSdpBytes)), true},
      {description("offer", sdp_of(kMaxSdpBytes + 1)), false},
      {R"({"description":{"type":"offer"}})", false},
      {R"({"description":{"sdp":"m=audio 9 RTP/AVP 0"}})", false},
      {R"({"description":{"type":"offer","sdp":5}})", false},
      {R"({"description":"offer"})", false},
      {R"({"description":{"type":"offer","sdp":"m=audio 9 RTP/AVP 0","extra":[1,2]}})", true},
      {R"({"candidate":null})", true},
      {R"({"candidate":{"candidate":"","sdpMid":"0","sdpMLineIndex":0}})", true},
      {candidate_of(kMaxCandidateBytes), true},
      {candidate_of(kMaxCandidateBytes + 1), false},
      {R"({"candidate":{"sdpMid":"0"}})", false},
      {R"({"candidate":{"candidate":null}})", false},
      {R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host"})", false},
      {R"({"candidate":false})", false},
  };
  // Each row is parsed fresh; the failure message is cut to 120 characters because the size rows
  // carry SDP texts thousands of bytes long.
  for (const auto& c : cases) {
    const auto signal = boost::json::parse(c.json);
    EXPECT_EQ(voice_signal_valid(signal), c.valid) << c.json.substr(0, 120);
  }
}

TEST(VoiceSignal, SdpLinesAndSizesCountBytes) {
  // A multi-byte character counts by its bytes, not as one character.
  std::string sdp = sdp_of(kMaxSdpBytes - 1);
  // The two bytes go before the final CRLF, so the padding line stays well formed and only the
  // size crosses the limit by one byte.
  sdp.insert(sdp.size() - 2, "\xc3\xa9");  // one 2-byte letter: now 12001 bytes
  const auto signal = boost::json::parse(description("offer", sdp));
  EXPECT_FALSE(voice_signal_valid(signal));
}

}  // namespace
}  // namespace qv::lobby
