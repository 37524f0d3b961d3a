"""The WebSocket endpoint and connection loop against the running relay, with real
WebSocket clients over loopback."""

import asyncio
import base64
import json
import os
import socket
import struct
import unittest

import websockets
import websockets.client
import websockets.exceptions

from relay import Relay, RelayTestCase
from ws_client import connect, next_event, run, send

ORIGIN = "http://test.invalid"
ENGINE = "a" * 64
DATA = "b" * 64
MAP_HASH = "c" * 64
SETTINGS = {"map": "scm01ea", "mapHash": MAP_HASH, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}
TIMEOUT = 10


async def closed_without_event(test, ws, timeout=TIMEOUT):
    """Asserts that the relay ends the connection and sends nothing more first."""
    try:
        message = await asyncio.wait_for(ws.recv(), timeout)
    except websockets.exceptions.ConnectionClosed:
        return
    test.fail(f"expected the connection to end, got {message!r}")


async def refused_status(port, origin=ORIGIN, headers=None):
    try:
        async with websockets.client.connect(f"ws://127.0.0.1:{port}/rooms", origin=origin,
                                             extra_headers=headers, ping_interval=None,
                                             open_timeout=TIMEOUT):
            return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


async def create_room(ws, name="Alpha"):
    await send(ws, {"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                    "data": DATA, "name": name, "settings": SETTINGS})
    return (await next_event(ws, "joined"))["room"]


async def join_room(ws, room, name):
    await send(ws, {"type": "join", "protocol": 1, "room": room, "game": "td",
                    "engine": ENGINE, "data": DATA, "name": name})
    return (await next_event(ws, "joined"))["peer"]


# ---- a bare client, for what a library client hides -----------------------------

def raw_handshake(origin=ORIGIN):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /rooms HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n").encode()


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class RawClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.pending = b""

    def close(self):
        self.sock.close()

    def _read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_response_head(self):
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        return head.decode()

    def read_frame(self):
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x0F, self._read(n)


class WebSocketEndpointTest(RelayTestCase):
    def test_origin_missing_other_case_or_unlisted_is_refused_listed_is_admitted(self):
        async def go():
            return [await refused_status(self.port, origin=None),
                    await refused_status(self.port, origin="http://TEST.invalid"),
                    await refused_status(self.port, origin=ORIGIN + "/"),
                    await refused_status(self.port, origin=ORIGIN)]
        self.assertEqual(run(go()), [403, 403, 403, 101])

    def test_refusal_is_an_empty_response(self):
        client = RawClient(self.port)
        try:
            client.sock.sendall(raw_handshake(origin="http://other.invalid"))
            head = client.read_response_head()
        finally:
            client.close()
        self.assertTrue(head.startswith("HTTP/1.1 403"), head)
        self.assertIn("content-length: 0", head.lower())

    def test_two_browsers_create_join_ready_start_share_the_match_id(self):
        async def go():
            async with connect(self.port) as a, connect(self.port) as b:
                room = await create_room(a, "Alpha")
                await join_room(b, room, "Bravo")
                for ws in (a, b):
                    await send(ws, {"type": "ready", "ready": True, "map_hash": MAP_HASH})
                await next_event(a, "room", lambda e: all(p["ready"] for p in e["players"])
                                 and len(e["players"]) == 2)
                await send(a, {"type": "start"})
                return await next_event(a, "start"), await next_event(b, "start")
        start_a, start_b = run(go())
        self.assertEqual(start_a["match"], start_b["match"])
        self.assertRegex(start_a["match"], r"^[0-9a-f]{32}$")
        self.assertEqual(start_a, start_b)

    def test_lobby_player_whose_socket_closes_is_shown_disconnected_and_not_ready(self):
        async def go():
            async with connect(self.port) as a:
                room = await create_room(a, "Alpha")
                b = await connect(self.port)
                peer = await join_room(b, room, "Bravo")
                await send(b, {"type": "ready", "ready": True, "map_hash": MAP_HASH})
                await next_event(a, "room", lambda e: any(p["id"] == peer and p["ready"]
                                                          for p in e["players"]))
                b.transport.abort()  # the socket goes away without a close handshake
                event = await next_event(a, "room", lambda e: any(
                    p["id"] == peer and not p["connected"] for p in e["players"]))
                return peer, event
        peer, event = run(go())
        player = next(p for p in event["players"] if p["id"] == peer)
        self.assertFalse(player["ready"])
        self.assertFalse(player["connected"])
        self.assertIsNotNone(player["reconnectRemainingMs"])

    def test_tab_whose_seat_was_resumed_elsewhere_ends_at_its_next_message(self):
        async def go():
            async with connect(self.port) as first, connect(self.port) as second:
                await send(first, {"type": "create", "protocol": 1, "game": "td",
                                   "engine": ENGINE, "data": DATA, "name": "Alpha",
                                   "settings": SETTINGS})
                joined = await next_event(first, "joined")
                await send(second, {"type": "resume", "room": joined["room"], "peer": 1,
                                    "token": joined["resumeToken"]})
                resumed = await next_event(second, "resumed")
                # Any message of the old tab ends it, its Pong to the relay's first
                # Ping included, so it may be gone before this chat is sent. The chat
                # is not executed either way: no chat reaches the new owner, and the
                # old tab gets no error, only the end of its connection.
                try:
                    await send(first, {"type": "chat", "text": "still mine?"})
                    while True:
                        event = json.loads(await asyncio.wait_for(first.recv(), TIMEOUT))
                        self.assertNotIn(event["type"], ("chat", "error"), event)
                except websockets.exceptions.ConnectionClosed:
                    pass
                await send(second, {"type": "chat", "text": "mine"})
                chat = await next_event(second, "chat")
                return resumed, chat
        resumed, chat = run(go())
        self.assertEqual(resumed["peer"], 1)
        self.assertEqual(chat["text"], "mine")

    def test_thirty_control_messages_in_a_second_pass_the_thirty_first_closes(self):
        async def go():
            async with connect(self.port) as ok:
                for _ in range(30):
                    await send(ok, {"type": "status"})
                for _ in range(30):
                    await next_event(ok, "status")
                # Still open: a Ping does not count against the control limit.
                await asyncio.wait_for(await ok.ping(b"open?"), TIMEOUT)
            async with connect(self.port) as over:
                for _ in range(31):
                    await send(over, {"type": "status"})
                received = 0
                try:
                    while True:
                        event = json.loads(await asyncio.wait_for(over.recv(), TIMEOUT))
                        self.assertEqual(event["type"], "status")
                        received += 1
                except websockets.exceptions.ConnectionClosed:
                    pass
                return received
        self.assertLessEqual(run(go()), 30)

    def test_eleven_invalid_commands_give_eleven_errors_the_twelfth_closes(self):
        async def go():
            async with connect(self.port) as ws:
                for i in range(11):
                    await ws.send("not json")
                    event = await next_event(ws, "error")
                    self.assertEqual(event, {"type": "error", "message": "Invalid command"}, i)
                await ws.send("not json")
                await closed_without_event(self, ws)
        run(go())

    def test_control_text_size_limit(self):
        async def go():
            async with connect(self.port) as ws:
                base = json.dumps({"type": "status", "pad": ""})
                exact = base[:-2] + "x" * (14000 - len(base)) + '"}'
                self.assertEqual(len(exact), 14000)
                await ws.send(exact)
                await next_event(ws, "status")
                await ws.send(exact[:-2] + 'x"}')
                event = await next_event(ws, "error")
                self.assertEqual(event["message"], "Control message too large")
        run(go())

    def test_message_over_16384_bytes_ends_the_connection(self):
        async def go():
            async with connect(self.port) as ws:
                await ws.send(b"\0" * 16385)
                await closed_without_event(self, ws)
                return ws.close_code
        # 1009 when the relay's close frame arrives; the relay may also reset the
        # socket while the oversized message is still coming in (1006).
        self.assertIn(run(go()), (1009, 1006))

    def test_ping_is_answered_with_the_same_payload(self):
        async def go():
            async with connect(self.port) as ws:
                pong = await ws.ping(b"payload-42")
                await asyncio.wait_for(pong, TIMEOUT)
                await send(ws, {"type": "capabilities"})  # the connection is still served
                return await next_event(ws, "capabilities")
        self.assertFalse(run(go())["voice"])

    def test_fresh_connection_gets_an_empty_ping_at_once(self):
        client = RawClient(self.port)
        try:
            client.sock.sendall(raw_handshake())
            head = client.read_response_head()
            self.assertTrue(head.startswith("HTTP/1.1 101"), head)
            self.assertEqual(client.read_frame(), (0x9, b""))
        finally:
            client.close()

    def test_frame_sent_right_behind_the_handshake_is_served(self):
        client = RawClient(self.port)
        try:
            client.sock.sendall(raw_handshake() + masked_frame(0x1, b'{"type":"capabilities"}'))
            head = client.read_response_head()
            self.assertTrue(head.startswith("HTTP/1.1 101"), head)
            texts = []
            while not texts:
                opcode, payload = client.read_frame()
                if opcode == 0x1:
                    texts.append(json.loads(payload))
            self.assertEqual(texts[0]["type"], "capabilities")
        finally:
            client.close()

    def test_binary_message_without_a_seat_is_an_error_not_a_crash(self):
        async def go():
            async with connect(self.port) as ws:
                await ws.send(b"\x01\x02\x03")
                event = await next_event(ws, "error")
                await send(ws, {"type": "capabilities"})
                await next_event(ws, "capabilities")
                return event
        self.assertEqual(run(go())["type"], "error")


class ConnectionLimitTest(unittest.TestCase):
    """Its own relay: it fills every permit."""

    def test_513th_connection_gets_503_and_a_new_one_succeeds_after_a_close(self):
        async def go(port):
            open_ = []
            try:
                for start in range(0, 512, 64):
                    open_ += await asyncio.gather(*(connect(port) for _ in range(64)))
                self.assertEqual(len(open_), 512)
                self.assertEqual(await refused_status(port), 503)
                await open_.pop().close()
                # The permit comes back when the connection task has ended, which
                # follows the close handshake closely; retry until it has.
                deadline = asyncio.get_running_loop().time() + TIMEOUT
                while True:
                    status = await refused_status(port)
                    if status == 101 or asyncio.get_running_loop().time() > deadline:
                        return status
                    await asyncio.sleep(0.05)
            finally:
                await asyncio.gather(*(ws.close() for ws in open_), return_exceptions=True)
        with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}) as relay:
            self.assertEqual(run(go(relay.port)), 101)


if __name__ == "__main__":
    unittest.main()
