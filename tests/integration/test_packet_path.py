"""The packet path under pressure, against the real relay over loopback: many
messages written to one browser at once still arrive as separate, intact messages
in order (text and binary mixed, every header size the relay uses), and a browser
that stops reading is dropped by the full-queue rule while the others of its room
lose nothing."""

import asyncio
import json
import socket
import unittest

from relay import RelayTestCase
from test_match import EVERYONE, ORIGIN, next_binary, plain, start_match
from ws_client import next_event, run, send


class GatheredWritesTest(RelayTestCase):
    def test_burst_of_mixed_messages_arrives_whole_and_in_order(self):
        # Relayed packets of 125 bytes (2-byte header), 126 bytes (4-byte header) and
        # the largest packet, sent back to back so they queue up and leave together.
        sizes = [125, 126, 3 + 2048, 4, 1000] * 40

        async def go():
            sockets, joined, _ = await start_match(self.relay.port, ["Alpha", "Bravo"], negotiate=False)
            a, b = sockets
            try:
                for i, size in enumerate(sizes):
                    body = bytes([i % 251]) * (size - 3)
                    await b.send(plain(EVERYONE, body))
                    if i % 20 == 0:
                        # A text reply lands in the middle of the binary stream.
                        await send(a, {"type": "status"})
                got, texts = [], []
                while len(got) < len(sizes) or len(texts) < len(sizes) // 20:
                    message = await asyncio.wait_for(a.recv(), 10)
                    if isinstance(message, bytes):
                        got.append(message)
                    else:
                        event = json.loads(message)
                        if event["type"] == "status":
                            texts.append(event)
                return joined, got, texts
            finally:
                for ws in sockets:
                    await ws.close()

        joined, got, texts = run(go())
        sender = joined[1]["peer"]
        for i, (size, message) in enumerate(zip(sizes, got)):
            self.assertEqual(message, plain(sender, bytes([i % 251]) * (size - 3)), f"packet {i}")
        self.assertTrue(all("games" in t for t in texts), texts[:3])


class SlowReaderTest(RelayTestCase):
    def test_a_browser_that_stops_reading_is_dropped_and_the_others_lose_nothing(self):
        async def go():
            sockets, joined, _ = await start_match(self.relay.port, ["Alpha", "Bravo", "Charlie"],
                                                   negotiate=False)
            a, b, c = sockets
            # Charlie stops reading: its receive buffers are made small and it never
            # calls recv again, so the relay's queue for it fills.
            raw = c.transport.get_extra_info("socket")
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.transport.pause_reading()
            payload = b"x" * 2000
            # More than the kernel's socket buffers on both sides can hold.
            count = 4000
            received = []

            async def drain_b():
                while len(received) < count:
                    received.append(await next_binary(b))

            reader = asyncio.ensure_future(drain_b())
            try:
                for i in range(count):
                    await a.send(plain(EVERYONE, i.to_bytes(4, "big") + payload))
                    if i % 100 == 99:
                        await asyncio.sleep(0.15)  # stays under the relay's packet rate
                await asyncio.wait_for(reader, 30)
                # The others learn that Charlie dropped out.
                room = await next_event(a, "room", lambda e: any(
                    p["name"] == "Charlie" and not p["connected"] for p in e["players"]))
                return joined, received, room
            finally:
                reader.cancel()
                for ws in (a, b):
                    await ws.close()
                c.transport.abort()

        joined, received, room = run(go())
        sender = joined[0]["peer"]
        self.assertEqual(len(received), 4000)
        for i, message in enumerate(received):
            self.assertEqual(message, plain(sender, i.to_bytes(4, "big") + b"x" * 2000), f"packet {i}")


if __name__ == "__main__":
    unittest.main()
