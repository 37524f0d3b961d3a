"""A connection's first and last frames, sent in one burst on a raw socket: frames
right behind a long upgrade request are read as the connection's first messages;
when the relay ends a connection at a limit or at broken framing, every reply it
queued before still arrives ahead of its Close, and a limit that names a close
code closes with it."""

import base64
import json
import os
import socket
import struct
import unittest

from relay import RelayTestCase

ORIGIN = "http://test.invalid"


def client_frame(payload, opcode=0x1, fin=True):
    data = payload.encode() if isinstance(payload, str) else payload
    mask = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    if len(data) < 126:
        head += bytes([0x80 | len(data)])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def upgrade_request(port, extra_headers=""):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /rooms HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
            f"Origin: {ORIGIN}\r\n{extra_headers}\r\n").encode()


class RawConnection:
    """Reads the relay's side: the HTTP response head, then unmasked frames."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the relay closed the socket")
        self.buffer += chunk

    def response_head(self):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head.decode()

    def frame(self):
        """(opcode, payload) of the next frame."""
        while True:
            if len(self.buffer) >= 2:
                length = self.buffer[1] & 0x7F
                offset = 2
                if length == 126:
                    if len(self.buffer) >= 4:
                        length = struct.unpack(">H", self.buffer[2:4])[0]
                    offset = 4
                elif length == 127:
                    if len(self.buffer) >= 10:
                        length = struct.unpack(">Q", self.buffer[2:10])[0]
                    offset = 10
                if len(self.buffer) >= offset + length and (offset == 2 or len(self.buffer) >= offset):
                    opcode = self.buffer[0] & 0x0F
                    payload = self.buffer[offset:offset + length]
                    self.buffer = self.buffer[offset + length:]
                    return opcode, payload
            self._fill()

    def messages_until_close(self):
        """Text messages (as JSON) up to the Close frame, skipping Pings."""
        texts = []
        while True:
            opcode, payload = self.frame()
            if opcode == 0x8:
                return texts, payload
            if opcode == 0x1:
                texts.append(json.loads(payload))

    def close(self):
        self.sock.close()


class ConnectionEndsTest(RelayTestCase):
    def test_frames_right_behind_a_long_upgrade_request_are_read(self):
        conn = RawConnection(self.relay.port)
        try:
            padding = "X-Padding: " + "p" * 1600 + "\r\n"
            conn.send(upgrade_request(self.relay.port, padding) + client_frame('{"type":"status"}'))
            self.assertTrue(conn.response_head().startswith("HTTP/1.1 101"))
            while True:
                opcode, payload = conn.frame()
                if opcode == 0x1:
                    break
            self.assertEqual(json.loads(payload)["type"], "status")
        finally:
            conn.close()

    def test_eleven_errors_arrive_before_the_close_of_the_twelfth(self):
        conn = RawConnection(self.relay.port)
        try:
            conn.send(upgrade_request(self.relay.port))
            self.assertTrue(conn.response_head().startswith("HTTP/1.1 101"))
            conn.send(b"".join(client_frame("not json") for _ in range(12)))
            texts, close = conn.messages_until_close()
        finally:
            conn.close()
        self.assertEqual([t["message"] for t in texts], ["Invalid command"] * 11)
        self.assertEqual(close, b"")

    def test_replies_queued_before_a_rate_close_still_arrive(self):
        conn = RawConnection(self.relay.port)
        try:
            conn.send(upgrade_request(self.relay.port))
            self.assertTrue(conn.response_head().startswith("HTTP/1.1 101"))
            conn.send(b"".join(client_frame('{"type":"status"}') for _ in range(31)))
            texts, close = conn.messages_until_close()
        finally:
            conn.close()
        self.assertEqual([t["type"] for t in texts], ["status"] * 30)
        self.assertEqual(close, b"")

    def _burst(self, data):
        """Sends `data` in one write after the handshake: the texts and the Close
        that come back."""
        conn = RawConnection(self.relay.port)
        try:
            conn.send(upgrade_request(self.relay.port))
            self.assertTrue(conn.response_head().startswith("HTTP/1.1 101"))
            conn.send(data)
            return conn.messages_until_close()
        finally:
            conn.close()

    def test_an_answer_queued_before_broken_framing_arrives_before_the_close(self):
        unmasked = bytes([0x81, 2]) + b"{}"
        texts, close = self._burst(client_frame('{"type":"status"}') + unmasked)
        self.assertEqual([t["type"] for t in texts], ["status"])
        self.assertEqual(struct.unpack(">H", close[:2])[0], 1002)

    def test_limits_close_with_the_code_that_names_them(self):
        def pieces(n):
            """{"type":"status"} as one text message in `n` frames."""
            return (client_frame('{"type":"status"}', fin=False)
                    + b"".join(client_frame(b"", opcode=0x0, fin=False) for _ in range(n - 2))
                    + client_frame(b"", opcode=0x0))

        status = client_frame('{"type":"status"}')
        cases = [
            # what, the burst, the replies before the Close, its code (None: no code)
            ("a message in 64 pieces is read", pieces(64) + status * 30, 30, None),
            ("a message in 65 pieces is too big", pieces(65), 0, 1009),
            ("4096 frames in a second are taken", client_frame(b"", opcode=0xA) * (4096 - 31) + status * 31, 30, None),
            ("4097 frames in a second break the policy", client_frame(b"", opcode=0xA) * 4097, 0, 1008),
        ]
        for what, burst, replies, code in cases:
            with self.subTest(what):
                texts, close = self._burst(burst)
                self.assertEqual([t["type"] for t in texts], ["status"] * replies)
                if code is None:
                    self.assertEqual(close, b"")
                else:
                    self.assertEqual(struct.unpack(">H", close[:2])[0], code)

    def test_a_close_code_no_peer_may_send_is_answered_with_a_protocol_error(self):
        for code, answer in ((4000, 4000), (5000, 1002), (1005, 1002)):
            conn = RawConnection(self.relay.port)
            try:
                conn.send(upgrade_request(self.relay.port))
                self.assertTrue(conn.response_head().startswith("HTTP/1.1 101"))
                conn.send(client_frame(struct.pack(">H", code), opcode=0x8))
                _, close = conn.messages_until_close()
            finally:
                conn.close()
            self.assertEqual(struct.unpack(">H", close[:2])[0], answer, code)


if __name__ == "__main__":
    unittest.main()
