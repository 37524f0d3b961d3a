// Reliable frames inside a running match and the `transport` command: order checks,
// numbering per receiver, the 64-frame window, the 512-frame buffer and the replay
// after a resume.
#include <gtest/gtest.h>

#include "match_fixture.hpp"

namespace qv::testing {
namespace {

using lobby::Phase;
using Texts = std::vector<std::string>;

// Builds the exact text of a transport_ack event. Tests compare whole strings, so key order
// matters. For example, ack_event(9, 0) is {"probe":9,"sent":0,"type":"transport_ack"}.
std::string ack_event(std::uint32_t probe, std::uint32_t sent) {
  return R"({"probe":)" + std::to_string(probe) + R"(,"sent":)" + std::to_string(sent) + R"(,"type":"transport_ack"})";
}
// Builds the exact text of a transport_gap event. For example, gap_event(513, true) is
// {"expected":513,"type":"transport_gap","wait":true}.
std::string gap_event(std::uint32_t expected, bool wait) {
  return R"({"expected":)" + std::to_string(expected) + R"(,"type":"transport_gap","wait":)" +
         (wait ? "true" : "false") + "}";
}

// Every player starts negotiated in a running match, and each `setup` breaks one condition. The
// acknowledgement case sends ack 1 while player 1's own stream has numbered nothing. The last case
// is a broadcast that would include the non-negotiated player 3.
TEST(ReliableFrame, RefusalsTable) {
  struct Case {
    const char* what;
    void (*setup)(MatchFixture&);
    Bytes frame;
    std::string_view error;
  };
  const Case cases[] = {
      {"room in the lobby", [](MatchFixture& f) { f.room().phase = Phase::lobby; }, reliable_frame(2, 1, 0),
       "No active match"},
      {"addressed to the sender", [](MatchFixture&) {}, reliable_frame(1, 1, 0), "Unknown recipient"},
      {"addressed to no player", [](MatchFixture&) {}, reliable_frame(7, 1, 0), "Unknown recipient"},
      {"sender did not negotiate", [](MatchFixture& f) { f.player(1).reliable = false; }, reliable_frame(2, 1, 0),
       "Reliable transport not negotiated"},
      {"acknowledgement above what was handed out", [](MatchFixture&) {}, reliable_frame(2, 1, 1),
       "Invalid transport acknowledgement"},
      {"receiver did not negotiate", [](MatchFixture& f) { f.player(3).reliable = false; },
       reliable_frame(0xFFFF, 1, 0), "Mixed transport versions; reload multiplayer"},
  };
  for (const auto& c : cases) {
    MatchFixture f;
    f.make_room(3, Phase::playing, true);
    c.setup(f);
    EXPECT_EQ(f.binary(1, c.frame), c.error) << c.what;
    // A refusal must leave the sender's accepted count at 0 and number no frame in any receiver's
    // stream.
    EXPECT_EQ(f.stream(1).received, 0u) << c.what << ": a refused frame is not accepted";
    for (int id = 2; id <= 3; ++id) {
      EXPECT_TRUE(f.take(id).binary.empty()) << c.what;
      EXPECT_EQ(f.stream(id).last_assigned, 0u) << c.what << ": nothing numbered for anybody";
    }
  }
}

// Each receiver's stream is numbered on its own, and each frame carries an acknowledgement of the
// receiver's own frames accepted so far.
TEST(ReliableFrame, BroadcastNumbersOneFramePerReceiverWithItsOwnAcknowledgement) {
  MatchFixture f;
  f.make_room(3, Phase::playing, true);
  // Player 3 has sent two frames of its own: frames created for it carry 2.
  ASSERT_EQ(f.binary(3, reliable_frame(1, 1, 0)), lobby::kOk);
  ASSERT_EQ(f.binary(3, reliable_frame(1, 2, 0)), lobby::kOk);
  // frames() takes what is queued, so these two frames are cleared before the broadcast is
  // checked.
  ASSERT_EQ(f.frames(1).size(), 2u);

  ASSERT_EQ(f.binary(2, reliable_frame(0xFFFF, 1, 0, {0xDE, 0xAD})), lobby::kOk);
  auto to1 = f.frames(1);
  auto to3 = f.frames(3);
  ASSERT_EQ(to1.size(), 1u);
  ASSERT_EQ(to3.size(), 1u);
  EXPECT_EQ(to1[0].sender, 2);
  // Player 1's stream already holds frames 1 and 2 from player 3, so the broadcast copy becomes 3.
  // Player 3's stream was empty, so its copy is 1, carrying ack 2 for player 3's two accepted
  // frames.
  EXPECT_EQ(to1[0].number, 3u) << "third frame in player 1's stream";
  EXPECT_EQ(to1[0].ack, 0u);
  EXPECT_EQ(to3[0].number, 1u);
  EXPECT_EQ(to3[0].ack, 2u) << "piggy-backed acknowledgement of player 3's own frames";
  EXPECT_EQ(to3[0].payload, "\xDE\xAD");
  EXPECT_EQ(f.stream(2).received, 1u);
  EXPECT_TRUE(f.take(2).binary.empty());
  EXPECT_TRUE(f.take(2).text.empty()) << "an accepted frame needs no answer";
}

// A frame for a departed player still counts as accepted for the sender. Nobody receives it, and
// player 2's stream stays unnumbered.
TEST(ReliableFrame, FrameForADepartedPlayerIsNumberedButReachesNobody) {
  MatchFixture f;
  f.make_room(3, Phase::playing, true);
  f.room().players.erase(3);
  f.room().departed.insert(3);
  EXPECT_EQ(f.binary(1, reliable_frame(3, 1, 0)), lobby::kOk);
  EXPECT_EQ(f.stream(1).received, 1u);
  EXPECT_TRUE(f.take(2).binary.empty());
  EXPECT_EQ(f.stream(2).last_assigned, 0u);
}

// Player 1's first frame claims number 2 while the relay expects 1. Gap notices are limited by
// time, not by frame number: at 200 ms even a repeat is silent, and at 250 ms a different
// out-of-order number gets a fresh notice.
TEST(ReliableFrame, FirstFrameNumbered2AsksForFrame1AtMostOncePer250ms) {
  MatchFixture f;
  f.make_room(2, Phase::playing, true);
  EXPECT_EQ(f.binary(1, reliable_frame(2, 2, 0)), lobby::kOk);
  EXPECT_EQ(f.take(1).text, Texts{gap_event(1, false)});
  f.clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(f.binary(1, reliable_frame(2, 2, 0)), lobby::kOk);
  EXPECT_EQ(f.take(1).text, Texts{}) << "second gap within 250 ms";
  f.clock.advance(std::chrono::milliseconds(50));
  EXPECT_EQ(f.binary(1, reliable_frame(2, 3, 0)), lobby::kOk);
  EXPECT_EQ(f.take(1).text, Texts{gap_event(1, false)}) << "250 ms later";
  EXPECT_TRUE(f.take(2).binary.empty()) << "out-of-order frames are discarded";
  EXPECT_EQ(f.stream(1).received, 0u);

  // Once frame 1 arrives it is accepted and delivered, since the discarded frames 2 and 3 left
  // nothing stored.
  EXPECT_EQ(f.binary(1, reliable_frame(2, 1, 0)), lobby::kOk);
  EXPECT_EQ(f.frames(2).size(), 1u);
}

// A frame number already accepted is not delivered again. The sender is told its count instead,
// here probe 0 and sent 1.
TEST(ReliableFrame, DuplicateFrameIsAnsweredWithAnAcknowledgement) {
  MatchFixture f;
  f.make_room(2, Phase::playing, true);
  ASSERT_EQ(f.binary(1, reliable_frame(2, 1, 0)), lobby::kOk);
  ASSERT_EQ(f.binary(1, reliable_frame(2, 1, 0)), lobby::kOk);
  EXPECT_EQ(f.take(1).text, Texts{ack_event(0, 1)});
  EXPECT_EQ(f.frames(2).size(), 1u) << "delivered once";
}

// Only 64 frames are transmitted while all 100 stay in the replay buffer. Acknowledging 64 with
// probe 9 answers sent 0, since player 2 sent nothing. It then transmits 65..100 and leaves 36
// frames buffered.
TEST(ReliableFrame, SixtyFourFrameWindowIsRefilledByTransportReceived64) {
  MatchFixture f;
  f.make_room(2, Phase::playing, true);
  for (std::uint32_t s = 1; s <= 100; ++s) ASSERT_EQ(f.binary(1, reliable_frame(2, s, 0)), lobby::kOk);
  auto first = f.frames(2);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.back().number, 64u);
  EXPECT_EQ(f.stream(2).replay.size(), 100u);

  ASSERT_EQ(f.transport(2, 64, 9), lobby::kOk);
  auto out = f.take(2);
  EXPECT_EQ(out.text, Texts{ack_event(9, 0)});
  ASSERT_EQ(out.binary.size(), 36u);
  EXPECT_EQ(read_frame(out.binary.front()).number, 65u);
  EXPECT_EQ(read_frame(out.binary.back()).number, 100u);
  EXPECT_EQ(f.stream(2).replay.size(), 36u);
}

// Player 2's frame carries ack 64 for player 1's frames to it, which frees the window just as a
// transport command does. The six held frames, 65..70, follow.
TEST(ReliableFrame, AcknowledgementInsideAFrameRefillsTheSendersOwnWindow) {
  MatchFixture f;
  f.make_room(2, Phase::playing, true);
  for (std::uint32_t s = 1; s <= 70; ++s) ASSERT_EQ(f.binary(1, reliable_frame(2, s, 0)), lobby::kOk);
  ASSERT_EQ(f.frames(2).size(), 64u);
  ASSERT_EQ(f.binary(2, reliable_frame(1, 1, 64)), lobby::kOk);
  auto refill = f.frames(2);
  ASSERT_EQ(refill.size(), 6u);
  EXPECT_EQ(refill.front().number, 65u);
}

// Player 2 is disconnected from the start, so every frame is only buffered, and the sender gets no
// event while there is room.
TEST(ReliableFrame, DisconnectedReceiverBuffers512ThenTheSenderIsToldToWait) {
  MatchFixture f;
  f.make_room(3, Phase::playing, true);
  f.player(2).disconnected_at = f.clock.now();
  for (std::uint32_t s = 1; s <= 512; ++s) ASSERT_EQ(f.binary(1, reliable_frame(2, s, 0)), lobby::kOk);
  EXPECT_EQ(f.stream(2).replay.size(), 512u);
  EXPECT_TRUE(f.take(2).binary.empty());
  EXPECT_TRUE(f.take(1).text.empty());

  // Frame 513 finds player 2's buffer at 512. It is not accepted: the sender gets wait=true,
  // received stays 512, and the buffer does not grow.
  EXPECT_EQ(f.binary(1, reliable_frame(2, 513, 0)), lobby::kOk);
  EXPECT_EQ(f.take(1).text, Texts{gap_event(513, true)});
  EXPECT_EQ(f.stream(1).received, 512u) << "the sender must send 513 again";
  EXPECT_EQ(f.stream(2).replay.size(), 512u);

  // A broadcast waits as well, and the player with room gets nothing either.
  f.clock.advance(std::chrono::seconds(1));
  // The clock moved past the 250 ms gap limit, so this notice is not held back. The broadcast is
  // refused as a whole, so player 3, who has room, gets nothing.
  EXPECT_EQ(f.binary(1, reliable_frame(0xFFFF, 513, 0)), lobby::kOk);
  EXPECT_EQ(f.take(1).text, Texts{gap_event(513, true)});
  EXPECT_TRUE(f.take(3).binary.empty());
  // A frame addressed elsewhere is not held up by the full receiver.
  EXPECT_EQ(f.binary(1, reliable_frame(3, 513, 0)), lobby::kOk);
  // Frame 513 can be accepted here, since the refusals above did not take the number.
  EXPECT_EQ(f.frames(3).size(), 1u);
}

// As on the plain path, the others learn of the dropped receiver from one room
// update, with its reconnect countdown running from that moment.
TEST(ReliableFrame, ReceiverDroppedForAFullQueueIsAnnouncedOnce) {
  // The clock moves 5 s before the queue fills. A reconnectRemainingMs of 20000 therefore shows
  // the countdown starts at the drop, not at room creation. The players array is checked by index,
  // with index 1 holding id 2.
  MatchFixture f;
  f.make_room(3, Phase::playing, true);
  f.clock.advance(std::chrono::seconds(5));
  f.fill_queue(2);
  ASSERT_EQ(f.binary(1, reliable_frame(0xFFFF, 1, 0)), lobby::kOk);
  for (int id : {1, 3}) {
    const auto rooms = LobbyFixture::events_of(f.conn[id], "room");
    ASSERT_EQ(rooms.size(), 1u) << id;
    const auto& players = rooms[0].at("players").as_array();
    ASSERT_EQ(players.size(), 3u);
    const auto& dropped = players[1].as_object();
    EXPECT_EQ(dropped.at("id").to_number<int>(), 2);
    EXPECT_FALSE(dropped.at("connected").as_bool());
    EXPECT_EQ(dropped.at("reconnectRemainingMs").to_number<std::int64_t>(), 20000);
    EXPECT_TRUE(players[2].as_object().at("connected").as_bool());
  }
  // Later frames wait in its buffer without announcing it again.
  f.clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(f.binary(1, reliable_frame(0xFFFF, 2, 0)), lobby::kOk);
  EXPECT_TRUE(f.take(1).text.empty());
  EXPECT_TRUE(f.take(3).text.empty());
  // Both frames sit in player 2's buffer, and the drop is announced only once.
  EXPECT_EQ(f.stream(2).replay.size(), 2u);

}

// Player 1 is reconnected without a transport command, so player 2's frame waits in its buffer
// until player 1's own frame pumps it into the filled queue. Player 1's frame still returns kOk.
// The others see index 0, player 1, as not connected.
TEST(ReliableFrame, SenderWhoseOwnQueueRefusesIsAnnouncedToo) {
  MatchFixture f;
  f.make_room(3, Phase::playing, true);
  f.player(1).disconnected_at = f.clock.now();
  ASSERT_EQ(f.binary(2, reliable_frame(1, 1, 0)), lobby::kOk);  // waits in player 1's buffer
  f.reconnect(1);
  f.fill_queue(1);
  // Player 1's own frame pumps its buffer, which its full queue refuses.
  ASSERT_EQ(f.binary(1, reliable_frame(3, 1, 0)), lobby::kOk);
  EXPECT_TRUE(f.player(1).disconnected_at);
  for (int id : {2, 3}) {
    const auto rooms = LobbyFixture::events_of(f.conn[id], "room");
    ASSERT_EQ(rooms.size(), 1u) << id;
    EXPECT_FALSE(rooms[0].at("players").as_array()[0].as_object().at("connected").as_bool());
  }
}

// The frame refused by the full queue stays buffered but is not counted as transmitted. After the
// reconnect, the resume with received 0 replays frames 1 and 2.
TEST(ReliableFrame, FullReceiverQueueMarksItDisconnectedAndKeepsItsFrames) {
  MatchFixture f;
  f.make_room(3, Phase::playing, true);
  f.fill_queue(2);
  ASSERT_EQ(f.binary(1, reliable_frame(0xFFFF, 1, 0)), lobby::kOk);
  EXPECT_EQ(f.player(2).disconnected_at, f.clock.now());
  EXPECT_FALSE(f.player(3).disconnected_at);
  EXPECT_EQ(f.frames(3).size(), 1u);
  EXPECT_EQ(f.stream(2).replay.size(), 1u);
  EXPECT_EQ(f.stream(2).transmitted, 0u);

  ASSERT_EQ(f.binary(1, reliable_frame(0xFFFF, 2, 0)), lobby::kOk);
  f.reconnect(2);
  ASSERT_EQ(f.transport(2, 0, 1, true), lobby::kOk);
  auto again = f.frames(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].number, 1u);
  EXPECT_EQ(again[1].number, 2u);
}

// Each payload starts with its frame number, so replayed bytes can be traced to the original
// frame.
TEST(ReliableFrame, ResumeReplaysMissedFramesByteIdentical) {
  MatchFixture f;
  f.make_room(2, Phase::playing, true);
  for (std::uint32_t s = 1; s <= 20; ++s)
    ASSERT_EQ(f.binary(1, reliable_frame(2, s, 0, {std::uint8_t(s), 0x55})), lobby::kOk);
  // Player 2 sends its own frames meanwhile, so later frames for it carry a
  // different acknowledgement field.
  ASSERT_EQ(f.binary(2, reliable_frame(1, 1, 0)), lobby::kOk);
  for (std::uint32_t s = 21; s <= 30; ++s) ASSERT_EQ(f.binary(1, reliable_frame(2, s, 0)), lobby::kOk);
  auto first = f.frames(2);
  ASSERT_EQ(first.size(), 30u);
  // Acknowledges 12, then discards the ack answer and anything else queued.
  ASSERT_EQ(f.transport(2, 12), lobby::kOk);
  f.take(2);

  // The browser reloads: the socket drops, the seat waits, frames keep coming.
  f.player(2).disconnected_at = f.clock.now();
  for (std::uint32_t s = 31; s <= 40; ++s) ASSERT_EQ(f.binary(1, reliable_frame(2, s, 0)), lobby::kOk);
  f.reconnect(2);

  // 10 is below the 12 already acknowledged, and 41 is above the 40 numbered. Both are refused
  // without sending anything.
  EXPECT_EQ(f.transport(2, 10, 5, true), "Transport history differs from resumed browser");
  EXPECT_EQ(f.transport(2, 41, 5, true), "Invalid transport acknowledgement");
  EXPECT_TRUE(f.take(2).binary.empty());

  // The resume from 12 answers probe 5 with sent 1, then sends 13..40. That is 28 frames, within
  // the 64-frame window. Frames 13..30 must match their first delivery byte for byte, including
  // the ack field set when they were first numbered.
  ASSERT_EQ(f.transport(2, 12, 5, true), lobby::kOk);
  auto out = f.take(2);
  EXPECT_EQ(out.text, Texts{ack_event(5, 1)}) << "tells the browser its own frame 1 arrived";
  ASSERT_EQ(out.binary.size(), 28u) << "frames 13..40";
  for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(out.binary[i], first[12 + i].raw) << "frame " << 13 + i;
  for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(read_frame(out.binary[i]).number, 13 + i);
}

// After the resume sends 1..64, a non-replay command acknowledging 64 releases exactly the next
// 64, starting at 65.
TEST(ReliableFrame, ResumeReplayIsPacedBy64Frames) {
  MatchFixture f;
  f.make_room(2, Phase::playing, true);
  f.player(2).disconnected_at = f.clock.now();
  for (std::uint32_t s = 1; s <= 200; ++s) ASSERT_EQ(f.binary(1, reliable_frame(2, s, 0)), lobby::kOk);
  f.reconnect(2);
  ASSERT_EQ(f.transport(2, 0, 1, true), lobby::kOk);
  EXPECT_EQ(f.frames(2).size(), 64u);
  ASSERT_EQ(f.transport(2, 64, 2, false), lobby::kOk);
  auto next = f.frames(2);
  ASSERT_EQ(next.size(), 64u);
  EXPECT_EQ(next.front().number, 65u);
}

// The lobby cases use rooms without negotiation. The last two checks, the initial-acknowledgement
// check and the transport-not-active check, depend on the phase. In every refusal, player 1 gets
// no ack text.
TEST(TransportCommand, RefusalsTable) {
  struct Case {
    const char* what;
    Phase phase;
    void (*setup)(MatchFixture&);
    std::uint32_t received;
    std::string_view error;
  };
  const Case cases[] = {
      {"no seat", Phase::lobby, [](MatchFixture& f) { f.seat[1].reset(); }, 0, "Join a room first"},
      {"room gone", Phase::lobby, [](MatchFixture& f) { f.state.rooms.clear(); }, 0, "Room has closed"},
      {"player gone", Phase::lobby, [](MatchFixture& f) { f.room().players.erase(1); }, 0, "Unknown player"},
      {"seat owned elsewhere", Phase::lobby, [](MatchFixture& f) { f.player(1).owner = make_connection(); }, 0,
       "Connection no longer owns this player"},
      {"seat disconnected", Phase::playing, [](MatchFixture& f) { f.player(1).disconnected_at = f.clock.now(); },
       0, "Connection no longer owns this player"},
      {"lobby with received 5", Phase::lobby, [](MatchFixture&) {}, 5, "Invalid initial transport acknowledgement"},
      {"match without negotiation", Phase::playing, [](MatchFixture& f) { f.player(1).reliable = false; }, 0,
       "Transport is not active"},
      {"acknowledging more than handed out", Phase::playing, [](MatchFixture&) {}, 1,
       "Invalid transport acknowledgement"},
  };
  for (const auto& c : cases) {
    MatchFixture f;
    // Players are negotiated only when the room is running, so lobby cases start with no player
    // negotiated.
    f.make_room(2, c.phase, c.phase == Phase::playing);
    c.setup(f);
    EXPECT_EQ(f.transport(1, c.received, 3), c.error) << c.what;
    EXPECT_TRUE(f.take(1).text.empty()) << c.what;
  }
}

// Negotiation in the lobby marks only the player who asked and answers with its probe and sent 0.
// A non-zero received count is refused and leaves player 2 unnegotiated.
TEST(TransportCommand, LobbyNegotiationAnswersWithTheProbe) {
  MatchFixture f;
  f.make_room(2, Phase::lobby);
  ASSERT_EQ(f.transport(1, 0, 77, true), lobby::kOk);
  EXPECT_TRUE(f.player(1).reliable);
  EXPECT_FALSE(f.player(2).reliable);
  EXPECT_EQ(f.take(1).text, Texts{ack_event(77, 0)});
  EXPECT_EQ(f.transport(2, 5, 1), "Invalid initial transport acknowledgement");
  EXPECT_FALSE(f.player(2).reliable);
}

// The resume finds player 2's queue filled and is refused with the slow-connection error. None of
// the ten buffered frames count as transmitted.
TEST(TransportCommand, SlowConnectionWhenFramesCannotBeQueued) {
  MatchFixture f;
  f.make_room(2, Phase::playing, true);
  f.player(2).disconnected_at = f.clock.now();
  for (std::uint32_t s = 1; s <= 10; ++s) ASSERT_EQ(f.binary(1, reliable_frame(2, s, 0)), lobby::kOk);
  f.reconnect(2);
  f.fill_queue(2);
  EXPECT_EQ(f.transport(2, 0, 1, true), "Slow transport connection");
  EXPECT_EQ(f.stream(2).transmitted, 0u);
}

}  // namespace
}  // namespace qv::testing
