"""HTTP/2 on every server of the relay, with real HTTP/2 clients (curl and nghttp)
over loopback: cleartext with prior knowledge on the public listener and the
onboarding and host-control servers, ALPN "h2" on the TLS relay server, and the
same answers as over HTTP/1.1."""

import asyncio
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

import websockets
import websockets.client

from lan_relay import ORIGIN, HomeRelay
from relay import Relay, RelayTestCase, http_request

TIMEOUT = 10
# Fields that belong to one HTTP/1.1 connection and have no place in HTTP/2.
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding"}
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
GOAWAY_HEADER = b"\x00\x00\x08\x07\x00\x00\x00\x00\x00"  # 8-byte GOAWAY on stream 0


class Reply:
    def __init__(self, version, status, headers, body, log):
        self.version, self.status, self.headers, self.body, self.log = version, status, headers, body, log


def curl(url, method="GET", headers=None, body=None, http2=True, extra=()):
    """One request with curl; HTTP/2 with prior knowledge unless http2 is False."""
    with tempfile.TemporaryDirectory() as tmp:
        head_file, body_file = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        cmd = ["curl", "-sS", "-v", "--max-time", str(TIMEOUT), "-D", head_file, "-o", body_file,
               "-w", "%{http_version}"]
        if http2:
            cmd.append("--http2-prior-knowledge")
        if method == "HEAD":
            cmd.append("--head")  # which writes the header block where the body goes
        elif method != "GET":
            cmd += ["-X", method]
        for name, value in (headers or {}).items():
            cmd += ["-H", f"{name}: {value}"]
        if body is not None:
            cmd += ["--data-binary", "@-"]
        cmd += list(extra) + [url]
        done = subprocess.run(cmd, input=body if isinstance(body, bytes) else (body or "").encode(),
                              capture_output=True, timeout=TIMEOUT + 5)
        if done.returncode != 0:
            raise AssertionError(f"curl failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
        with open(head_file, "rb") as f:
            head = f.read()
        with open(body_file, "rb") as f:
            data = f.read()
        if method == "HEAD" and data.startswith(head):
            data = data[len(head):]
        lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    return Reply(done.stdout.decode(), status, fields, data, done.stderr.decode(errors="replace"))


def http11(port, method, path, headers=None, body=None):
    res = http_request(port, method, path, headers=headers, body=body)
    fields = {k: v for k, v in res.headers.items() if k not in HOP_BY_HOP}
    return res.status, fields, res.body


class Http2Checks:
    def assert_same_as_http11(self, port, method, path, headers=None, body=None, same_body=True):
        h2 = curl(f"http://127.0.0.1:{port}{path}", method, headers, body)
        self.assertEqual(h2.version, "2")
        status, fields, data = http11(port, method, path, headers, body)
        self.assertEqual(h2.status, status)
        self.assertEqual(h2.headers, fields)
        if same_body:
            self.assertEqual(h2.body, data)
        else:
            self.assertEqual(len(h2.body), len(data))
        return h2


class PublicListener(RelayTestCase, Http2Checks):
    def test_routes_over_h2c_answer_as_over_http11(self):
        cases = [
            ("GET", "/health", 200, b"ok\n", None),
            ("GET", "/healthz", 200, b"ok\n", None),
            ("HEAD", "/health", 200, b"", "3"),
            ("POST", "/health", 405, b"", "0"),
            ("GET", "/", 404, b"", "0"),
            ("HEAD", "/nowhere", 404, b"", "0"),
        ]
        for method, path, status, body, length in cases:
            with self.subTest(f"{method} {path}"):
                h2 = self.assert_same_as_http11(self.relay.port, method, path)
                self.assertEqual((h2.status, h2.body), (status, body))
                if length is not None:
                    self.assertEqual(h2.headers["content-length"], length)
                if status == 405:
                    self.assertEqual(h2.headers["allow"], "GET, HEAD")
                if status == 200:
                    self.assertEqual(h2.headers["content-type"], "text/plain; charset=utf-8")

    def test_nghttp_multiplexes_requests_on_one_connection(self):
        url = f"http://127.0.0.1:{self.relay.port}"
        done = subprocess.run(["nghttp", "-v", "-t", str(TIMEOUT), "-m", "10", f"{url}/health", f"{url}/healthz"],
                              capture_output=True, timeout=TIMEOUT + 5)
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, out)
        self.assertEqual(out.count(":status: 200"), 20, out)
        self.assertEqual(out.count("send HEADERS frame"), 20, out)
        self.assertEqual(out.count("recv SETTINGS frame"), 2, out)  # the server's, and its ACK: one connection

    def test_websocket_upgrade_still_works_beside_h2c(self):
        self.assertEqual(curl(f"http://127.0.0.1:{self.relay.port}/health").version, "2")

        async def scenario():
            async with websockets.client.connect(f"ws://127.0.0.1:{self.relay.port}/rooms", origin=ORIGIN,
                                                 open_timeout=TIMEOUT, ping_interval=None) as ws:
                await ws.send(json.dumps({"type": "capabilities"}))
                while True:
                    event = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
                    if event.get("type") == "capabilities":
                        return event
        self.assertEqual(asyncio.run(scenario())["games"], ["td", "ra", "ts"])

    def test_sigterm_sends_goaway_to_an_idle_h2_connection_and_exits(self):
        relay = Relay().start()
        try:
            idle = socket.create_connection(("127.0.0.1", relay.port), timeout=TIMEOUT)
            # Preface and an empty SETTINGS frame, then silence (not even the PING answer).
            idle.sendall(PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            idle.recv(9)  # the server's SETTINGS: the connection speaks HTTP/2
            self.assertEqual(relay.stop(), 0)  # the drain did not wait for the idle connection
            rest = b""
            while True:
                chunk = idle.recv(4096)
                if not chunk:
                    break
                rest += chunk
            idle.close()
            self.assertIn(GOAWAY_HEADER, rest)
        finally:
            if relay.exit_status is None:
                relay.stop()


class HomeRelayServers(unittest.TestCase, Http2Checks):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qv-h2-")
        cls.home = HomeRelay(os.path.join(cls.tmp, "state")).start()

    @classmethod
    def tearDownClass(cls):
        cls.home.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def control_headers(self, token=None, origin="default"):
        headers = {"Content-Type": "application/json", "X-Quorvantis-Host": token or self.home.token}
        if origin is not None:
            headers["Origin"] = self.home.origin if origin == "default" else origin
        return headers

    def test_onboarding_routes_over_h2c_answer_as_over_http11(self):
        cases = [
            ("GET", "/", True),
            ("HEAD", "/", True),
            ("GET", "/qr.svg", True),
            ("GET", "/font-license.txt", True),
            ("GET", "/ca.crt", True),
            ("GET", "/ios.mobileconfig", False),  # fresh UUIDs on every request
            ("GET", "/status", True),
            ("GET", "/missing", True),
            ("POST", "/status", True),
            ("GET", "/health", True),
        ]
        for method, path, same_body in cases:
            with self.subTest(f"{method} {path}"):
                h2 = self.assert_same_as_http11(self.home.http_port, method, path, same_body=same_body)
                self.assertEqual(h2.headers["x-content-type-options"], "nosniff")  # the security layer

    def test_control_over_h2c_answers_as_over_http11(self):
        token = self.home.token
        off_by_one = token[:-1] + ("0" if token[-1] != "0" else "1")
        cases = [
            ("start", dict(), json.dumps({"action": "start"}), 200),
            ("trust", dict(), json.dumps({"action": "trust"}), 400),
            ("capital Start", dict(), json.dumps({"action": "Start"}), 400),
            ("token one character off", dict(token=off_by_one), json.dumps({"action": "start"}), 403),
            ("no origin", dict(origin=None), json.dumps({"action": "start"}), 403),
            ("5000-byte body", dict(), json.dumps({"action": "start", "pad": "x" * 5000}), 413),
            ("extra member", dict(), json.dumps({"action": "start", "x": 1}), 422),
            ("malformed", dict(), '{"action":', 400),
        ]
        for what, kwargs, body, status in cases:
            with self.subTest(what):
                h2 = self.assert_same_as_http11(self.home.http_port, "POST", "/control",
                                                self.control_headers(**kwargs), body.encode())
                self.assertEqual(h2.status, status)
        # The host check passed over HTTP/2: the peer address reached the handler.
        h2 = curl(f"http://127.0.0.1:{self.home.http_port}/control", "POST", self.control_headers(),
                  json.dumps({"action": "start"}))
        self.assertEqual(json.loads(h2.body), {"message": "Relay started"})

    def test_tls_relay_server_negotiates_h2_through_alpn(self):
        ca = os.path.join(self.home.state_dir, "ca.crt")
        reply = curl(f"https://127.0.0.1:{self.home.tls_port}/healthz", http2=False, extra=["--cacert", ca])
        self.assertEqual((reply.version, reply.status, reply.body), ("2", 200, b"ok\n"))
        self.assertIn("ALPN: server accepted h2", reply.log)
        for offer, chosen in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"), (["http/1.1", "h2"], "h2")):
            with self.subTest(offer=offer):
                ctx = self.home.tls_client()
                ctx.set_alpn_protocols(offer)
                with socket.create_connection(("127.0.0.1", self.home.tls_port), timeout=TIMEOUT) as raw:
                    with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                        self.assertEqual(tls.selected_alpn_protocol(), chosen)

    def test_websocket_connects_through_tls_after_an_h2_connection(self):
        ca = os.path.join(self.home.state_dir, "ca.crt")
        self.assertEqual(curl(f"https://127.0.0.1:{self.home.tls_port}/healthz", http2=False,
                              extra=["--cacert", ca]).version, "2")

        async def scenario():
            ctx = self.home.tls_client()
            ctx.set_alpn_protocols(["http/1.1"])  # what a browser offers for a WebSocket
            async with websockets.client.connect(f"wss://127.0.0.1:{self.home.tls_port}/rooms", origin=ORIGIN,
                                                 ssl=ctx, open_timeout=TIMEOUT, ping_interval=None) as ws:
                await ws.send(json.dumps({"type": "capabilities"}))
                while True:
                    event = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
                    if event.get("type") == "capabilities":
                        return event
        self.assertFalse(asyncio.run(scenario())["voice"])


if __name__ == "__main__":
    unittest.main()
