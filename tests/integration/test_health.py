"""The public listener of the running binary over loopback: health and readiness
routes, the router's 404/405, the listening line, bind failures and the orderly
shutdown."""

import signal
import socket
import time
import unittest

from relay import Relay, free_port, http_request, run


def read_response(sock):
    """Reads one response with a Content-Length body; returns (head, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"connection closed after {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        rest += chunk
    return head.decode(), rest


def event_lines(stderr):
    """The key=value lines after the listening line, which must come first."""
    lines = stderr.splitlines()
    assert lines and lines[0].startswith("Quorvantis relay listening on "), stderr
    for line in lines[1:]:
        assert line.startswith("event="), f"not an event line: {line!r}"
    return lines[1:]


UPGRADE = ("GET /rooms HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nOrigin: http://test.invalid\r\n\r\n").encode()


def open_websocket(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(UPGRADE)
    first = b""
    while b"\r\n" not in first:
        chunk = s.recv(64)
        if not chunk:
            break
        first += chunk
    return s, first


def closed_by_server(sock):
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay().start()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def test_health_routes(self):
        for path in ("/health", "/healthz"):
            with self.subTest(path=path):
                res = http_request(self.relay.port, "GET", path)
                self.assertEqual(res.status, 200)
                self.assertEqual(res.body, b"ok\n")
                self.assertEqual(res.headers["content-type"], "text/plain; charset=utf-8")
                head = http_request(self.relay.port, "HEAD", path)
                self.assertEqual(head.status, 200)
                self.assertEqual(head.body, b"")
                self.assertEqual(head.headers["content-length"], "3")
                self.assertEqual(head.headers["content-type"], "text/plain; charset=utf-8")

    def test_other_methods_get_405_with_allow(self):
        for method, path in (("POST", "/health"), ("PUT", "/healthz"), ("DELETE", "/health"),
                             ("POST", "/rooms")):
            with self.subTest(method=method, path=path):
                res = http_request(self.relay.port, method, path, body=b"x")
                self.assertEqual(res.status, 405)
                self.assertEqual(res.headers["allow"], "GET, HEAD")

    def test_unknown_paths_get_404_with_empty_body(self):
        for method, path in (("GET", "/"), ("GET", "/health/"), ("GET", "/Health"), ("POST", "/x"),
                             ("GET", "/health%20")):
            with self.subTest(method=method, path=path):
                res = http_request(self.relay.port, method, path)
                self.assertEqual(res.status, 404)
                self.assertEqual(res.body, b"")

    def test_query_does_not_change_the_route(self):
        self.assertEqual(http_request(self.relay.port, "GET", "/health?probe=1").body, b"ok\n")

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=5) as s:
            for path in ("/health", "/healthz", "/nope"):
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: relay\r\n\r\n".encode())
                head, body = read_response(s)
                self.assertTrue(head.startswith("HTTP/1.1 " + ("404" if path == "/nope" else "200")), head)

    def test_malformed_request_gets_400(self):
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=5) as s:
            s.sendall(b"HELLO\r\n\r\n")
            head, _ = read_response(s)
            self.assertTrue(head.startswith("HTTP/1.1 400"), head)


class ListenerAndShutdown(unittest.TestCase):
    def test_listening_line_repeats_the_bind_text(self):
        port = free_port()
        for bind in (f"127.0.0.1:{port}", f"localhost:{port}"):
            with self.subTest(bind=bind):
                relay = Relay(env={"QUORVANTIS_BIND": bind}, port=port).start()
                relay.wait_for_line(r"^event=relay_started ")
                self.assertEqual(relay.stderr.splitlines()[0], f"Quorvantis relay listening on {bind}")
                event_lines(relay.stderr)
                self.assertEqual(relay.stop(), 0)

    def test_ipv6_loopback(self):
        try:
            port = free_port("::1")
        except OSError:
            self.skipTest("no IPv6 loopback here")
        with Relay(host="::1", port=port) as relay:
            self.assertIn(f"listening on [::1]:{port}\n", relay.stderr)
            self.assertEqual(http_request(port, "GET", "/health", host="::1").body, b"ok\n")

    def test_unusable_bind_ends_before_the_listening_line(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            cases = [f"127.0.0.1:{port}", "no-port-here", "127.0.0.1:", ":8090",
                     "127.0.0.1:99999", "127.0.0.1:+80"]
            for bind in cases:
                with self.subTest(bind=bind):
                    done = run(env={"QUORVANTIS_BIND": bind}, timeout=30)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertTrue(done.stderr.startswith(b"bind relay listener"), done.stderr)
                    self.assertNotIn(b"listening on", done.stderr)
                    if bind.startswith("127.0.0.1:") and bind.endswith(str(port)):
                        self.assertIn(b"Address already in use", done.stderr)
                    # The one line names the variable, what it held and the form it takes.
                    self.assertEqual(done.stderr.count(b"\n"), 1, done.stderr)
                    self.assertIn(f"(QUORVANTIS_BIND={bind}; expected host:port, for example "
                                  "QUORVANTIS_BIND=127.0.0.1:8090)\n".encode(), done.stderr)

    def test_request_in_flight_at_sigterm_is_answered_then_exit_0(self):
        relay = Relay().start()
        with socket.create_connection(("127.0.0.1", relay.port), timeout=5) as s:
            # A first exchange makes sure the connection is accepted and served.
            s.sendall(b"GET /health HTTP/1.1\r\nHost: relay\r\n\r\n")
            read_response(s)
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: relay\r\n")
            relay.proc.send_signal(signal.SIGTERM)
            s.sendall(b"\r\n")
            head, body = read_response(s)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            self.assertIn("Connection: close", head)
            self.assertEqual(body, b"ok\n")
            self.assertTrue(closed_by_server(s))
        self.assertEqual(relay.wait_exit(10), 0)
        self.assertEqual(relay.stdout, "")

    def test_idle_connections_do_not_hold_up_shutdown(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                relay = Relay().start()
                idle = socket.create_connection(("127.0.0.1", relay.port), timeout=5)
                silent = socket.create_connection(("127.0.0.1", relay.port), timeout=5)
                try:
                    idle.sendall(b"GET /health HTTP/1.1\r\nHost: relay\r\n\r\n")
                    read_response(idle)
                    began = time.monotonic()
                    self.assertEqual(relay.stop(sig, timeout=10), 0)
                    self.assertLess(time.monotonic() - began, 5)
                    self.assertTrue(closed_by_server(idle))
                    self.assertTrue(closed_by_server(silent))
                finally:
                    idle.close()
                    silent.close()

    def test_open_websocket_does_not_hold_up_shutdown(self):
        relay = Relay(env={"QUORVANTIS_ORIGINS": "http://test.invalid"}).start()
        with socket.create_connection(("127.0.0.1", relay.port), timeout=5) as s:
            s.sendall(("GET /rooms HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nOrigin: http://test.invalid\r\n\r\n").encode())
            first = s.recv(64)
            self.assertTrue(first.startswith(b"HTTP/1.1 101"), first)
            began = time.monotonic()
            self.assertEqual(relay.stop(timeout=10), 0)
            self.assertLess(time.monotonic() - began, 5)


class Readiness(unittest.TestCase):
    """/readyz says whether a new player would get a WebSocket; /health and
    /healthz keep answering "ok" whatever the state."""

    def assert_ready(self, port, status, body):
        res = http_request(port, "GET", "/readyz")
        self.assertEqual((res.status, res.body), (status, body))
        self.assertEqual(res.headers["content-type"], "text/plain; charset=utf-8")
        for path in ("/health", "/healthz"):
            self.assertEqual(http_request(port, "GET", path).body, b"ok\n")

    def test_ready_then_full_then_ready_again(self):
        with Relay(env={"QUORVANTIS_ORIGINS": "http://test.invalid"}) as relay:
            self.assert_ready(relay.port, 200, b"ready\n")
            self.assertEqual(http_request(relay.port, "HEAD", "/readyz").status, 200)
            held = []
            try:
                # Loopback peers count against no per-address cap without a trusted proxy.
                for _ in range(512):
                    s, first = open_websocket(relay.port)
                    held.append(s)
                    self.assertTrue(first.startswith(b"HTTP/1.1 101"), first)
                self.assert_ready(relay.port, 503, b"full\n")
                extra, first = open_websocket(relay.port)
                extra.close()
                self.assertTrue(first.startswith(b"HTTP/1.1 503"), first)
                held.pop().close()
                deadline = time.monotonic() + 10
                while http_request(relay.port, "GET", "/readyz").status != 200:
                    self.assertLess(time.monotonic(), deadline, "the permit did not come back")
                    time.sleep(0.05)
            finally:
                for s in held:
                    s.close()
            relay.wait_for_line(r"^event=upgrade_refused reason=connection_limit client=127\.0\.0\.1$")

    def test_stopping(self):
        relay = Relay().start()
        with socket.create_connection(("127.0.0.1", relay.port), timeout=5) as s:
            s.sendall(b"GET /readyz HTTP/1.1\r\nHost: relay\r\n\r\n")
            head, body = read_response(s)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            # A request begun before the signal is answered after it: the relay is
            # stopping, and says so.
            s.sendall(b"GET /readyz HTTP/1.1\r\nHost: relay\r\n")
            relay.proc.send_signal(signal.SIGTERM)
            relay.wait_for_line(r"^event=shutdown signal=SIGTERM$")
            s.sendall(b"\r\n")
            head, body = read_response(s)
            self.assertTrue(head.startswith("HTTP/1.1 503"), head)
            self.assertEqual(body, b"stopping\n")
        self.assertEqual(relay.wait_exit(10), 0)
        self.assertEqual(event_lines(relay.stderr)[-2:], ["event=shutdown signal=SIGTERM",
                                                         "event=relay_stopped status=0"])


if __name__ == "__main__":
    unittest.main()
