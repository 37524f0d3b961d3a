"""Running matches against the real relay over loopback: plain packets between three
browsers, and a reliable match in which one browser loses its socket mid-stream,
comes back on a new one and is sent every frame it missed, byte for byte."""

import asyncio
import json
import struct
import unittest

from relay import RelayTestCase
from ws_client import connect, next_event, run, send

ORIGIN = "http://test.invalid"
ENGINE = "a" * 64
DATA = "b" * 64
MAP_HASH = "c" * 64
SETTINGS = {"map": "scm01ea", "mapHash": MAP_HASH, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}
TIMEOUT = 10
EVERYONE = 0xFFFF


async def next_binary(ws, timeout=TIMEOUT):
    """The next Binary message; events in between are skipped."""
    async def wait():
        while True:
            message = await ws.recv()
            if isinstance(message, bytes):
                return message
    return await asyncio.wait_for(wait(), timeout)


def plain(recipient, payload):
    return struct.pack(">BH", 1, recipient) + payload


def reliable(recipient, seq, ack, payload):
    return struct.pack(">BHII", 2, recipient, seq, ack) + payload


def read_frame(raw):
    kind, sender, number, ack = struct.unpack(">BHII", raw[:11])
    return kind, sender, number, ack, raw[11:]


async def start_match(port, names, negotiate):
    """Opens one connection per name, seats them in one room (the first hosts),
    negotiates the reliable transport if asked, and starts the match. Returns the
    connections, the `joined` events and the `start` event."""
    sockets = [await connect(port) for _ in names]
    host = sockets[0]
    await send(host, {"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                      "data": DATA, "name": names[0], "settings": SETTINGS})
    joined = [await next_event(host, "joined")]
    room = joined[0]["room"]
    for ws, name in zip(sockets[1:], names[1:]):
        await send(ws, {"type": "join", "protocol": 1, "room": room, "game": "td",
                        "engine": ENGINE, "data": DATA, "name": name})
        joined.append(await next_event(ws, "joined"))
    for ws in sockets:
        if negotiate:
            await send(ws, {"type": "transport", "received": 0, "replay": False, "probe": 1})
            ack = await next_event(ws, "transport_ack")
            assert ack == {"type": "transport_ack", "probe": 1, "sent": 0}, ack
        await send(ws, {"type": "ready", "ready": True, "map_hash": MAP_HASH})
    await next_event(host, "room", lambda e: len(e["players"]) == len(names)
                     and all(p["ready"] for p in e["players"]))
    await send(host, {"type": "start"})
    starts = [await next_event(ws, "start") for ws in sockets]
    assert all(s == starts[0] for s in starts), starts
    return sockets, joined, starts[0]


class PlainMatchTest(RelayTestCase):
    def test_three_players_broadcast_and_addressed_packets(self):
        async def go():
            sockets, joined, start = await start_match(self.relay.port, ["Alpha", "Bravo", "Charlie"],
                                                       negotiate=False)
            a, b, c = sockets
            ids = [j["peer"] for j in joined]
            try:
                # A broadcast reaches both others with the sender's id in bytes 1-2.
                await a.send(plain(EVERYONE, b"hello all"))
                got_b, got_c = await next_binary(b), await next_binary(c)
                # An addressed packet reaches its recipient only, in the same form.
                await b.send(plain(ids[2], b"just for c"))
                await b.send(plain(EVERYONE, b"after"))
                got_c2, got_c3 = await next_binary(c), await next_binary(c)
                first_at_a = await next_binary(a)
                # Addressing oneself is refused to the sender alone.
                await c.send(plain(ids[2], b"me"))
                error = await next_event(c, "error")
                return start, ids, got_b, got_c, got_c2, got_c3, first_at_a, error
            finally:
                for ws in sockets:
                    await ws.close()
        start, ids, got_b, got_c, got_c2, got_c3, first_at_a, error = run(go())
        self.assertEqual(start["transport"], 1)
        self.assertEqual(got_b, plain(ids[0], b"hello all"))
        self.assertEqual(got_c, got_b)
        self.assertEqual(got_c2, plain(ids[1], b"just for c"))
        self.assertEqual(got_c3, plain(ids[1], b"after"))
        self.assertEqual(first_at_a, plain(ids[1], b"after"), "the addressed packet skipped A")
        self.assertEqual(error["message"], "Unknown recipient")


class ReliableResumeTest(RelayTestCase):
    def test_dropped_browser_resumes_and_gets_every_missed_frame_byte_identical(self):
        async def go():
            sockets, joined, start = await start_match(self.relay.port, ["Alpha", "Bravo"],
                                                       negotiate=True)
            a, b = sockets
            id_a, id_b = joined[0]["peer"], joined[1]["peer"]
            b2 = None
            try:
                # B sends one frame of its own, so the relay has something to report.
                await b.send(reliable(id_a, 1, 0, b"from b"))
                first_at_a = await next_binary(a)

                for s in range(1, 21):
                    await a.send(reliable(id_b, s, 0, b"frame %d" % s))
                first_copies = [await next_binary(b) for _ in range(20)]
                # B confirms only the first 10, then its socket goes away mid-stream.
                await send(b, {"type": "transport", "received": 10, "replay": False, "probe": 2})
                await next_event(b, "transport_ack", lambda e: e["probe"] == 2)
                b.transport.abort()
                await next_event(a, "room", lambda e: any(
                    p["id"] == id_b and not p["connected"] for p in e["players"]))

                # The match goes on while B is away. A's connection handles its
                # messages in order, so the answer to its `transport` command says
                # that all these frames have been through the relay.
                for s in range(21, 41):
                    await a.send(reliable(id_b, s, 0, b"frame %d" % s))
                await send(a, {"type": "transport", "received": 1, "replay": False, "probe": 9})
                await next_event(a, "transport_ack", lambda e: e["probe"] == 9)

                b2 = await connect(self.relay.port)
                await send(b2, {"type": "resume", "room": joined[1]["room"], "peer": id_b,
                                "token": joined[1]["resumeToken"], "match_id": start["match"]})
                resumed = await next_event(b2, "resumed")
                await send(b2, {"type": "transport", "received": 10, "replay": True, "probe": 3})
                replayed = []
                ack = None
                while len(replayed) < 30 or ack is None:
                    message = await asyncio.wait_for(b2.recv(), TIMEOUT)
                    if isinstance(message, bytes):
                        replayed.append(message)
                    else:
                        event = json.loads(message)
                        if event["type"] == "transport_ack":
                            ack = event
                return (start, id_a, id_b, first_at_a, first_copies, resumed, ack, replayed)
            finally:
                for ws in (a, b2):
                    if ws is not None:
                        await ws.close()
        start, id_a, id_b, first_at_a, first_copies, resumed, ack, replayed = run(go())
        self.assertEqual(start["transport"], 2)
        self.assertEqual(read_frame(first_at_a), (2, id_b, 1, 0, b"from b"))
        self.assertEqual(resumed["match"], start["match"])
        self.assertEqual(ack, {"type": "transport_ack", "probe": 3, "sent": 1})

        numbers = [read_frame(f)[2] for f in replayed]
        self.assertEqual(numbers, list(range(11, 41)), "every missed frame once, in order")
        self.assertEqual(replayed[:10], first_copies[10:], "frames seen before are byte-identical")
        for f, s in zip(replayed, range(11, 41)):
            kind, sender, number, _, payload = read_frame(f)
            self.assertEqual((kind, sender, payload), (2, id_a, b"frame %d" % s))


if __name__ == "__main__":
    unittest.main()
