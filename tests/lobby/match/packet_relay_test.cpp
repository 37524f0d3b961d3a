// The common envelope checks of every Binary message and the plain packet path.
#include <gtest/gtest.h>

#include "lobby/connection_lifecycle.hpp"
#include "lobby/room_slots.hpp"
#include "lobby/membership.hpp"
#include "match_fixture.hpp"

namespace qv::testing {
namespace {

using lobby::Phase;

// Builds a message of `total` bytes filled with 0x11, with the kind in byte 0 and 0xFFFF (the
// broadcast address) in bytes 1–2, so only the length or kind can be wrong. For example, sized(1,
// 3) gives {1, 0xFF, 0xFF}: a plain header with no payload. Totals below 3 leave the address
// unset, and 0 gives an empty message.
Bytes sized(std::uint8_t kind, std::size_t total) {
  Bytes b(total, 0x11);
  if (!b.empty()) b[0] = kind;
  if (total >= 3) b[1] = b[2] = 0xFF;
  return b;
}

// Plain messages need a 3-byte header plus 1 to 2048 payload bytes, so 3 and 2052 are one byte
// outside on each side. Reliable messages need an 11-byte header, so 11 has no payload and 2060
// carries 2049 bytes. Kinds other than 1 and 2 get the plain envelope error.
TEST(BinaryEnvelope, RefusalsTable) {
  struct Case {
    const char* what;
    Phase phase;
    Bytes bytes;
    std::string_view error;
  };
  const Case cases[] = {
      {"empty message", Phase::playing, {}, "Invalid packet envelope"},
      {"kind 1 of 3 bytes", Phase::playing, sized(1, 3), "Invalid packet envelope"},
      {"kind 1 of 2052 bytes", Phase::playing, sized(1, 2052), "Invalid packet envelope"},
      {"kind 2 of 11 bytes", Phase::playing, sized(2, 11), "Invalid reliable envelope"},
      {"kind 2 of 2060 bytes", Phase::playing, sized(2, 2060), "Invalid reliable envelope"},
      {"kind 3 of a valid length", Phase::playing, sized(3, 10), "Invalid packet envelope"},
      {"kind 3 of one byte", Phase::playing, sized(3, 1), "Invalid packet envelope"},
      {"kind 0", Phase::playing, sized(0, 10), "Invalid packet envelope"},
      {"envelope is checked before the phase", Phase::lobby, sized(1, 3), "Invalid packet envelope"},
      {"kind 1 in the lobby", Phase::lobby, plain_packet(0xFFFF), "No active match"},
      {"kind 2 in the lobby", Phase::lobby, reliable_frame(0xFFFF, 1, 0), "No active match"},
      {"recipient is the sender", Phase::playing, plain_packet(1), "Unknown recipient"},
      {"recipient is no player", Phase::playing, plain_packet(9), "Unknown recipient"},
      {"recipient 0", Phase::playing, plain_packet(0), "Unknown recipient"},
  };
  // Each case gets a fresh three-player room, so no earlier case leaves state behind. All three
  // players, including the sender, are checked to have received no binary message.
  for (const auto& c : cases) {
    MatchFixture f;
    f.make_room(3, c.phase);
    EXPECT_EQ(f.binary(1, c.bytes), c.error) << c.what;
    for (int id = 1; id <= 3; ++id) EXPECT_TRUE(f.take(id).binary.empty()) << c.what;
  }
}

// Each `spoil` cuts a different link between connection 1 and player 1's seat: the binding, the
// room it names, the player record, its connected state, or its owner.
TEST(BinaryEnvelope, OwnershipTable) {
  struct Case {
    const char* what;
    void (*spoil)(MatchFixture&);
  };
  const Case cases[] = {
      {"no seat binding", [](MatchFixture& f) { f.seat[1].reset(); }},
      {"room gone", [](MatchFixture& f) { f.seat[1]->room = std::string(32, '9'); }},
      {"player gone", [](MatchFixture& f) { f.room().players.erase(1); }},
      {"player disconnected", [](MatchFixture& f) { f.player(1).disconnected_at = f.clock.now(); }},
      {"seat owned by another connection", [](MatchFixture& f) { f.player(1).owner = make_connection(); }},
  };
  for (const auto& c : cases) {
    MatchFixture f;
    f.make_room(3);
    c.spoil(f);
    // Ownership comes first: even an empty message is refused for it.
    EXPECT_EQ(f.binary(1, plain_packet(0xFFFF)), "Connection no longer owns this player") << c.what;
    // An empty message, which would fail the envelope check, still gets the ownership error. This
    // shows ownership is checked before the envelope.
    EXPECT_EQ(f.binary(1, {}), "Connection no longer owns this player") << c.what;
    EXPECT_TRUE(f.take(2).binary.empty()) << c.what;
  }
}

// A seat keeps the room its last packet went to. However that room is removed, the
// next packet must look the code up again: into nothing, or into a new room that
// took the same code, never into the record that was freed.
TEST(BinaryEnvelope, ASeatNeverReachesARoomRemovedSinceItsLastPacket) {
  struct Case {
    const char* what;
    void (*remove)(MatchFixture&);
  };
  const Case cases[] = {
      {"every player left",
       [](MatchFixture& f) {
         for (std::uint16_t id = 1; id <= 3; ++id) lobby::remove_player(f.state, f.code, id);
       }},
      {"a quick room dissolved",
       [](MatchFixture& f) {
         // Puts the room back in the lobby with one quick entry before dissolving it through the
         // quick-room path.
         f.room().phase = Phase::lobby;
         f.room().quick_entries.emplace();
         lobby::dissolve_quick_room(f.state, f.code, {});
       }},
      {"an empty room closed", [](MatchFixture& f) { lobby::close_empty_room(f.state, f.code); }},
      {"every game stopped", [](MatchFixture& f) { lobby::stop_all_games(f.state); }},
  };
  for (const auto& c : cases) {
    MatchFixture f;
    f.make_room(3);
    // A first accepted packet, so the seat has already reached this room before it is removed.
    ASSERT_EQ(f.binary(1, plain_packet(0xFFFF)), lobby::kOk) << c.what;
    // The connection and two seat copies are taken before the removal. Each later call gets its
    // own copy, so whatever the first call does to its seat cannot change the one used in the
    // second.
    const ConnHandle old_conn = f.conn[1];
    lobby::Seat seat_then_gone = f.seat[1];
    lobby::Seat seat_then_taken = f.seat[1];
    c.remove(f);
    // Without this, a room that survived its removal would let the refusals below pass for the
    // wrong reason.
    ASSERT_FALSE(f.state.rooms.contains(f.code)) << c.what;
    EXPECT_EQ(lobby::handle_binary(f.state, seat_then_gone, old_conn, plain_packet(0xFFFF)),
              "Connection no longer owns this player")
        << c.what;

    // Reuses f.code, so the stale seat's code now finds a live room whose player 1 is owned by a
    // new connection.
    f.make_room(3);  // the same code, new players on new connections
    EXPECT_EQ(lobby::handle_binary(f.state, seat_then_taken, old_conn, plain_packet(0xFFFF)),
              "Connection no longer owns this player")
        << c.what;
    // Players 2 and 3 of the new room must not receive the stale seat's packet.
    for (int id = 2; id <= 3; ++id) EXPECT_TRUE(f.take(id).binary.empty()) << c.what;
    // The new room's own player 1 is accepted, so the refusal above came from the old connection,
    // not from the room.
    EXPECT_EQ(f.binary(1, plain_packet(0xFFFF)), lobby::kOk) << c.what << ": the new room's own seat";
  }
}

// The relay rewrites bytes 1–2 from the recipient to the sender's id, big-endian: here 0xFFFF
// becomes 0x0002.
TEST(PlainPacket, BroadcastReachesEveryOtherPlayerWithTheSendersIdAndOneSharedBuffer) {
  MatchFixture f;
  f.make_room(3);
  Bytes packet = plain_packet(0xFFFF, 7);
  ASSERT_EQ(f.binary(2, packet), lobby::kOk);

  Bytes expected = packet;
  expected[1] = 0x00;
  expected[2] = 0x02;
  const std::string want(expected.begin(), expected.end());
  // Drains the raw queued messages instead of copies, so the two receivers' buffer pointers can be
  // compared.
  auto m1 = LobbyFixture::drain(f.conn[1]);
  auto m3 = LobbyFixture::drain(f.conn[3]);
  ASSERT_EQ(m1.size(), 1u);
  ASSERT_EQ(m3.size(), 1u);
  EXPECT_EQ(m1[0].kind, MessageKind::binary);
  EXPECT_EQ(*m1[0].data, want);
  EXPECT_EQ(*m3[0].data, want);
  EXPECT_EQ(m1[0].data.get(), m3[0].data.get()) << "one buffer for all receivers";
  EXPECT_TRUE(f.take(2).binary.empty()) << "never echoed to the sender";
}

// Player 3 sends one packet addressed to 1 and one broadcast. Both arrive at player 1 with bytes
// 1–2 set to 3, so the two copies are identical. Player 2 gets only the broadcast.
TEST(PlainPacket, AddressedPacketReachesOnlyItsRecipientWhoCannotTellItWasAddressed) {
  MatchFixture f;
  f.make_room(3);
  ASSERT_EQ(f.binary(3, plain_packet(1, 5, 0x10)), lobby::kOk);
  ASSERT_EQ(f.binary(3, plain_packet(0xFFFF, 5, 0x10)), lobby::kOk);
  auto to_one = f.take(1).binary;
  ASSERT_EQ(to_one.size(), 2u);
  EXPECT_EQ(to_one[0], to_one[1]) << "addressed and broadcast copies look the same";
  EXPECT_EQ(f.take(2).binary.size(), 1u);
}

// Payloads of 1 and 2048 bytes give 4- and 2051-byte messages, the edges just inside the refused
// lengths. Only bytes from 3 on are compared, because bytes 1–2 are rewritten to the sender.
TEST(PlainPacket, SmallestAndLargestEnvelopesAreForwardedUnchanged) {
  for (std::size_t payload : {std::size_t(1), std::size_t(2048)}) {
    MatchFixture f;
    f.make_room(2);
    Bytes packet = plain_packet(2, payload);
    ASSERT_EQ(f.binary(1, packet), lobby::kOk) << payload;
    auto got = f.take(2).binary;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 3 + payload);
    EXPECT_EQ(got[0].substr(3), std::string(packet.begin() + 3, packet.end()));
  }
}

// A player who left the match is accepted as a recipient, unlike a player who never existed (id 9
// is refused). Nobody gets the packet.
TEST(PlainPacket, DepartedRecipientIsAcceptedSilently) {
  MatchFixture f;
  f.make_room(3);
  f.room().players.erase(3);
  f.room().departed.insert(3);
  EXPECT_EQ(f.binary(1, plain_packet(3)), lobby::kOk);
  EXPECT_TRUE(f.take(1).binary.empty());
  EXPECT_TRUE(f.take(2).binary.empty());
}

// Player 3 is neither the sender nor the recipient, yet its flag alone refuses the plain packet.
TEST(PlainPacket, ReliableMatchRefusesPlainPackets) {
  MatchFixture f;
  f.make_room(3);
  f.player(3).reliable = true;  // one negotiated player makes the whole match reliable
  EXPECT_EQ(f.binary(1, plain_packet(2)), "Reliable transport is required for this match");
  EXPECT_TRUE(f.take(2).binary.empty());
}

// Both the addressed and the broadcast packet succeed. The disconnected player 2 is skipped, and
// player 3 still gets the broadcast.
TEST(PlainPacket, DisconnectedPlayerReceivesNothingAndCausesNoError) {
  MatchFixture f;
  f.make_room(3);
  f.player(2).disconnected_at = f.clock.now();
  EXPECT_EQ(f.binary(1, plain_packet(2)), lobby::kOk);
  EXPECT_EQ(f.binary(1, plain_packet(0xFFFF)), lobby::kOk);
  EXPECT_TRUE(f.take(2).binary.empty());
  EXPECT_EQ(f.take(3).binary.size(), 1u);
  EXPECT_TRUE(f.take(1).text.empty()) << "no room broadcast for an already disconnected player";
}

// The clock moves 3 s after make_room, so the check on disconnected_at shows it is stamped when
// the packet hits the full queue.
TEST(PlainPacket, FullReceiverIsMarkedDisconnectedOnceWhileTheOthersStillReceive) {
  MatchFixture f;
  f.make_room(4);
  f.fill_queue(2);
  f.clock.advance(std::chrono::seconds(3));
  ASSERT_EQ(f.binary(1, plain_packet(0xFFFF)), lobby::kOk);

  EXPECT_EQ(f.player(2).disconnected_at, f.clock.now());
  EXPECT_EQ(f.player(2).owner, f.conn[2]) << "kept in the match for its resume";
  for (int id : {3, 4}) {
    auto out = f.take(id);
    EXPECT_EQ(out.binary.size(), 1u) << id;
    ASSERT_EQ(out.text.size(), 1u) << "exactly one room broadcast";
    EXPECT_NE(out.text[0].find(R"("type":"room")"), std::string::npos);
  }
  auto sender = f.take(1);
  EXPECT_EQ(sender.text.size(), 1u) << "the sender sees the room change too";
  EXPECT_TRUE(sender.binary.empty());
}

// Players 1 and 2 take turns sending to player 3, with payload byte i. For example, i = 5 comes
// from player 1 + 5 % 2 = 2, so got[5][2] is 2 and got[5][3] is 5.
TEST(PlainPacket, ReceiversGetPacketsInRelayOrder) {
  MatchFixture f;
  f.make_room(3);
  for (std::uint8_t i = 0; i < 20; ++i) {
    ASSERT_EQ(f.binary(1 + i % 2, plain_packet(3, 1, i)), lobby::kOk);
  }
  auto got = f.take(3).binary;
  ASSERT_EQ(got.size(), 20u);
  for (std::uint8_t i = 0; i < 20; ++i) {
    EXPECT_EQ(std::uint8_t(got[i][3]), i);
    EXPECT_EQ(std::uint8_t(got[i][2]), 1 + i % 2);
  }
}

}  // namespace
}  // namespace qv::testing
