"""A connection's first and last frames, sent in one burst on a raw socket: frames
right behind a long upgrade request are read as the connection's first messages,
and when the relay ends a connection at a limit, every reply it queued before
still arrives ahead of its Close."""

import base64
import json
import os
import socket
import struct
import unittest

from relay import RelayTestCase

ORIGIN = "http://test.invalid"


def client_frame(payload, opcode=0x1):
    data = payload.encode() if isinstance(payload, str) else payload
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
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
