"""permessage-deflate against the running relay, with Python websockets (which offers
it by default) and a bare socket that shows the frames as they are: what the relay
agrees to, which messages travel compressed (texts of 256 bytes or more, never a
binary packet), that every compressed event inflates to exactly the bytes a client
without compression is sent, and that compressed commands are read within the same
size limits as plain ones, so a small compressed bomb ends the connection."""

import asyncio
import base64
import json
import os
import socket
import struct
import unittest
import zlib

import websockets.client
import websockets.exceptions
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory, PerMessageDeflate

from relay import RelayTestCase
from ws_client import ORIGIN, TIMEOUT, next_event, run, send

ENGINE = "a" * 64
DATA = "b" * 64
MAP_HASH = "c" * 64
SETTINGS = {"map": "scm01ea", "mapHash": MAP_HASH, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}
COMPRESS_MIN = 256
ANSWER = "permessage-deflate; server_no_context_takeover; client_no_context_takeover"
TAIL = b"\x00\x00\xff\xff"


# ---- websockets, remembering how each data message arrived ----------------------

class RecordingDeflate(PerMessageDeflate):
    """The library's extension, also noting (opcode, compressed, inflated size) of
    the first frame of every data message."""

    def decode(self, frame, *, max_size=None):
        compressed = frame.rsv1
        decoded = super().decode(frame, max_size=max_size)
        if frame.opcode in (1, 2):
            self.seen.append((frame.opcode, compressed, len(decoded.data)))
        return decoded


class RecordingFactory(ClientPerMessageDeflateFactory):
    def process_response_params(self, params, accepted_extensions):
        extension = super().process_response_params(params, accepted_extensions)
        extension.__class__ = RecordingDeflate
        extension.seen = []
        return extension


def connect(port):
    return websockets.client.connect(
        f"ws://127.0.0.1:{port}/rooms", origin=ORIGIN, ping_interval=None, max_size=None,
        open_timeout=TIMEOUT, close_timeout=2,
        extensions=[RecordingFactory(client_max_window_bits=True)])


def frames_seen(ws):
    return next(e for e in ws.extensions if isinstance(e, RecordingDeflate)).seen


# ---- a bare client -----------------------------------------------------------------

def deflate(payload):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    out = z.compress(payload) + z.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(TAIL)
    return out[:-4]


def inflate(payload):
    return zlib.decompressobj(-15).decompress(payload + TAIL)


def client_frame(first_byte, payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([first_byte, 0x80 | n])
    elif n < 65536:
        head = bytes([first_byte, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first_byte, 0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class BareClient:
    def __init__(self, port, offer=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.pending = b""
        key = base64.b64encode(os.urandom(16)).decode()
        extension = f"Sec-WebSocket-Extensions: {offer}\r\n" if offer is not None else ""
        self.sock.sendall((f"GET /rooms HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Version: 13\r\nOrigin: {ORIGIN}\r\n{extension}\r\n").encode())
        while b"\r\n\r\n" not in self.pending:
            self._more()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        self.status = lines[0]
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.pending += chunk

    def _take(self, n):
        while len(self.pending) < n:
            self._more()
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def frame(self):
        """(first byte, payload) of the next frame."""
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._take(8))[0]
        return b0, self._take(n)

    def send_text(self, obj, compressed=False):
        payload = json.dumps(obj).encode()
        self.sock.sendall(client_frame(0xC1, deflate(payload)) if compressed else client_frame(0x81, payload))

    def event(self, type_, where=lambda e: True):
        """(first byte, wire payload, event) of the next text event of that type."""
        while True:
            b0, payload = self.frame()
            if b0 & 0x0F != 0x1:
                continue
            event = json.loads(inflate(payload) if b0 & 0x40 else payload)
            if event.get("type") == type_ and where(event):
                return b0, payload, event

    def close(self):
        self.sock.close()


class CompressionTest(RelayTestCase):
    def test_what_the_upgrade_answer_agrees_to(self):
        cases = [
            (None, None),
            ("permessage-deflate; client_max_window_bits", ANSWER + "; client_max_window_bits=10"),
            ("permessage-deflate", ANSWER),
            ("permessage-deflate; server_max_window_bits=15", ANSWER + "; server_max_window_bits=15"),
            ("permessage-deflate; server_max_window_bits=10", None),
            ("x-webkit-deflate-frame", None),
        ]
        for offer, answer in cases:
            with self.subTest(offer=offer):
                client = BareClient(self.port, offer)
                try:
                    self.assertTrue(client.status.startswith("HTTP/1.1 101"), client.status)
                    self.assertEqual(client.headers.get("sec-websocket-extensions"), answer)
                finally:
                    client.close()

    def test_a_client_without_compression_is_sent_the_same_bytes_uncompressed(self):
        visitors = ["0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                    "00000000000000000000000000000003"]
        bare = BareClient(self.port)
        offering = BareClient(self.port, "permessage-deflate; client_max_window_bits")

        async def go():
            async with connect(self.port) as ws:
                await send(ws, {"type": "presence", "visitor": visitors[0]})
                await next_event(ws, "presence")
                await send(ws, {"type": "activity", "mode": "singleplayer", "game": "td", "mission": "m" * 64})
                return await next_event(ws, "status", lambda e: e["games"]["td"]["singlePlayer"] == 1)

        try:
            for i, client in enumerate((bare, offering)):
                client.send_text({"type": "presence", "visitor": visitors[i + 1]}, compressed=client is offering)
                client.event("presence")
            run(go())
            summary = lambda e: e["games"]["td"]["singlePlayer"] == 1
            b0_bare, bytes_bare, event = bare.event("status", summary)
            b0_offering, bytes_offering, _ = offering.event("status", summary)
            self.assertGreaterEqual(len(bytes_bare), COMPRESS_MIN)
            self.assertEqual(b0_bare, 0x81)  # final text frame, no reserved bit
            self.assertEqual(b0_offering, 0xC1)  # compressed
            self.assertLess(len(bytes_offering), len(bytes_bare))
            self.assertEqual(inflate(bytes_offering), bytes_bare)
            self.assertEqual(event["online"], 3)
            # A short reply goes out as it is, compressed client or not.
            offering.send_text({"type": "capabilities"}, compressed=True)
            b0, payload, _ = offering.event("capabilities")
            self.assertEqual(b0, 0x81)
            self.assertLess(len(payload), COMPRESS_MIN)
            # A compressed command may come in fragments, the reserved bit on the first.
            z = deflate(b'{"type":"capabilities"}')
            offering.sock.sendall(client_frame(0x41, z[:4]) + client_frame(0x80, z[4:]))
            offering.event("capabilities")
        finally:
            bare.close()
            offering.close()

    def test_long_texts_travel_compressed_binary_packets_never(self):
        async def go():
            async with connect(self.port) as host, connect(self.port) as guest:
                await send(host, {"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                                  "data": DATA, "name": "Host", "settings": SETTINGS})
                room = (await next_event(host, "joined"))["room"]
                await send(guest, {"type": "join", "protocol": 1, "room": room, "game": "td",
                                   "engine": ENGINE, "data": DATA, "name": "Guest"})
                await next_event(guest, "joined")
                for ws in (host, guest):
                    await send(ws, {"type": "ready", "ready": True, "map_hash": MAP_HASH})
                await next_event(host, "room", lambda e: len(e["players"]) == 2
                                 and all(p["ready"] for p in e["players"]))
                await send(host, {"type": "start"})
                for ws in (host, guest):
                    await next_event(ws, "start")
                # Packets that would compress very well, from short to the longest a packet may be.
                for size in (8, 600, 2048):
                    await host.send(struct.pack(">BH", 1, 0xFFFF) + bytes(size))
                    while True:
                        message = await asyncio.wait_for(guest.recv(), TIMEOUT)
                        if isinstance(message, bytes):
                            self.assertEqual(message, struct.pack(">BH", 1, 1) + bytes(size))
                            break
                return frames_seen(host) + frames_seen(guest)

        seen = run(go())
        texts = [(compressed, size) for opcode, compressed, size in seen if opcode == 1]
        binaries = [compressed for opcode, compressed, _ in seen if opcode == 2]
        self.assertEqual(len(binaries), 3)
        self.assertFalse(any(binaries))
        self.assertTrue(any(size >= COMPRESS_MIN for _, size in texts))  # the room events
        self.assertTrue(any(size < COMPRESS_MIN for _, size in texts))
        for compressed, size in texts:
            self.assertEqual(compressed, size >= COMPRESS_MIN, (compressed, size))

    def test_compressed_commands_meet_the_limits_of_their_inflated_size(self):
        base = json.dumps({"type": "status", "pad": ""})

        def padded(n):
            return base[:-2] + "x" * (n - len(base)) + '"}'

        async def replies():
            async with connect(self.port) as ws:
                await ws.send(padded(14000))  # websockets compresses every message it sends
                await next_event(ws, "status")
                await ws.send(padded(14001))
                first = await next_event(ws, "error")
                await ws.send(padded(16384))
                second = await next_event(ws, "error")
                return first["message"], second["message"]

        self.assertEqual(run(replies()), ("Control message too large",) * 2)

        async def bomb(message):
            async with connect(self.port) as ws:
                await ws.send(message)
                try:
                    while True:
                        await asyncio.wait_for(ws.recv(), TIMEOUT)
                except websockets.exceptions.ConnectionClosed:
                    return ws.close_code

        for what, message in [("text", padded(16385)), ("text of a megabyte", padded(1 << 20)),
                              ("binary", bytes(100000))]:
            with self.subTest(what):
                self.assertEqual(run(bomb(message)), 1009)

        # The same from a bare socket: a kilobyte on the wire that inflates to a megabyte.
        client = BareClient(self.port, "permessage-deflate")
        try:
            z = deflate(b" " * (1 << 20))
            self.assertLess(len(z), 2000)
            client.sock.sendall(client_frame(0xC1, z))
            while True:
                b0, payload = client.frame()
                if b0 & 0x0F == 0x8:
                    self.assertEqual(payload, struct.pack(">H", 1009))
                    break
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
