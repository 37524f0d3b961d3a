"""Attacks on the HTTP front of the running binary, over loopback, each with the
limit it must hit: the TLS key-exchange groups and handshakes per address, an
HTTP/2 body trickled past its deadline, a stop held up by a trickling client,
the order in which waiting connections make room, connections per address, the
reserve descriptor at the descriptor limit, memory running out at an upgrade and
at the stop, and a flood of scrapes. /health is asked between the blows.

The long deadlines and bounds are shortened through QUORVANTIS_TEST_FRONT_LIMITS
(src/front/server_tuning.hpp), which the relay reads at start."""

import os
import resource
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from lan_relay import HomeRelay
from relay import Relay, free_port, http_request

ORIGIN = "http://test.invalid"
TLS_GROUPS = [("ffdhe2048", False), ("ffdhe3072", False), ("ffdhe4096", False), ("ffdhe6144", False),
              ("ffdhe8192", False), ("X25519", True), ("P-256", True), ("P-384", True)]


def relay_env(limits="", **extra):
    env = {"QUORVANTIS_ORIGINS": ORIGIN, **extra}
    if limits:
        env["QUORVANTIS_TEST_FRONT_LIMITS"] = limits
    return env


def assert_healthy(test, port, within=0.0):
    """/health answers 200 "ok"; `within` seconds are allowed for connections that
    just closed to leave a bound they filled."""
    deadline = time.monotonic() + within
    while True:
        res = http_request(port, "GET", "/health")
        if res.status == 200 or time.monotonic() >= deadline:
            break
        time.sleep(0.05)
    test.assertEqual((res.status, res.body), (200, b"ok\n"))


def connect(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def status_line(sock):
    """The status code of the first response on `sock`; None when the relay closed
    the connection without an answer."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    if not data.startswith(b"HTTP/1.1 "):
        return None
    return int(data[9:12])


def upgrade_request(port):
    return (f"GET /rooms HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            f"Origin: {ORIGIN}\r\n\r\n").encode()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# A few HTTP/2 frames by hand: enough to open streams and trickle a body.
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY = 0, 1, 3, 4, 7
END_STREAM, END_HEADERS = 0x1, 0x4
CANCEL = 8


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """A header field literal without indexing, its name from the static table."""
    value = value.encode()
    return bytes([index]) + bytes([len(value)]) + value


def request_headers(stream, method, path, end_stream):
    block = bytes([0x82 if method == "GET" else 0x83, 0x86]) + literal(4, path) + literal(1, "127.0.0.1")
    return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, block)


class H2Reader:
    """Reads the relay's frames on a socket in a thread of its own."""

    def __init__(self, sock):
        self.sock = sock
        self.frames = []
        self.closed = False
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.closed = True
                    self.cond.notify_all()
                return
            buf += chunk
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                kind, flags = buf[3], buf[4]
                stream = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                with self.cond:
                    self.frames.append((kind, flags, stream, buf[9:9 + length]))
                    self.cond.notify_all()
                buf = buf[9 + length:]

    def wait(self, pred, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: pred(self.frames) or self.closed, timeout) and pred(self.frames)


def open_h2_upload(port):
    """An HTTP/2 connection with stream 1 a POST whose body never ends."""
    sock = connect(port)
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0) + request_headers(1, "POST", "/health", False)
                 + frame(DATA, 0, 1, b"a"))
    return sock, H2Reader(sock)


def trickle_h2(sock, stop, period=0.2):
    """One body byte on stream 1 every `period` until `stop` is set."""
    while not stop.wait(period):
        try:
            sock.sendall(frame(DATA, 0, 1, b"a"))
        except OSError:
            return


def trickle_http11(sock, stop, period=0.2):
    while not stop.wait(period):
        try:
            sock.sendall(b"a")
        except OSError:
            return


class TlsProbes(unittest.TestCase):
    """The home relay's TLS server."""

    def home(self, limits):
        self.state = tempfile.TemporaryDirectory()
        self.addCleanup(self.state.cleanup)
        # A proxy elsewhere is the trusted one, so loopback clients are counted.
        home = HomeRelay(self.state.name, env={"QUORVANTIS_TEST_FRONT_LIMITS": limits,
                                               "QUORVANTIS_TRUSTED_PROXIES": "192.0.2.1"}).start()
        self.addCleanup(home.stop)
        return home

    def handshake(self, home, timeout=5):
        ctx = home.tls_client()
        ctx.check_hostname = False
        try:
            with socket.create_connection(("127.0.0.1", home.tls_port), timeout=timeout) as raw:
                with ctx.wrap_socket(raw, server_hostname="127.0.0.1"):
                    return True
        except (ssl.SSLError, OSError):
            return False

    def health_over_tls(self, home):
        ctx = home.tls_client()
        ctx.check_hostname = False
        with socket.create_connection(("127.0.0.1", home.tls_port), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
        self.assertTrue(data.endswith(b"\r\n\r\nok\n"), data)

    @unittest.skipUnless(shutil.which("openssl"), "needs the openssl command")
    def test_only_elliptic_curve_groups_are_offered(self):
        home = self.home("handshakes_per_second=1000")
        for group, accepted in TLS_GROUPS:
            # TLS 1.2 also asks the client's groups to hold the curve of the
            # relay's P-256 certificate, so only P-256 itself can pass there.
            versions = ["-tls1_3"] + (["-tls1_2"] if group.startswith("ffdhe") or group == "P-256" else [])
            for version in versions:
                with self.subTest(group=group, version=version):
                    done = subprocess.run(
                        ["openssl", "s_client", "-connect", f"127.0.0.1:{home.tls_port}", "-groups", group, version,
                         "-CAfile", os.path.join(self.state.name, "ca.crt")],
                        stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
                    out = done.stdout.decode(errors="replace")
                    shared = "Cipher is (NONE)" not in out and "New, TLSv1" in out
                    self.assertEqual(shared, accepted, out[-600:] + done.stderr.decode(errors="replace")[-400:])
            self.health_over_tls(home)

    def test_handshakes_per_address_are_bounded(self):
        home = self.home("handshakes_per_second=5")
        time.sleep(1.0)  # a fresh window: the start-up checks of the harness opened connections
        began = time.monotonic()
        done = sum(self.handshake(home) for _ in range(20))
        if time.monotonic() - began < 1.0:
            self.assertEqual(done, 5)
        else:
            self.assertLessEqual(done, 5 * (1 + int(time.monotonic() - began)))
        time.sleep(1.0)  # the next window
        self.health_over_tls(home)


class Http2TrickleProbe(unittest.TestCase):
    def test_trickled_body_is_cut_at_its_deadline_and_the_connection_goes_on(self):
        with Relay(env=relay_env("request_ms=1500")) as relay:
            sock, reader = open_h2_upload(relay.port)
            stop = threading.Event()
            threading.Thread(target=trickle_h2, args=(sock, stop), daemon=True).start()
            try:
                began = time.monotonic()
                assert_healthy(self, relay.port)
                cut = reader.wait(lambda fs: any(f[0] == RST_STREAM and f[2] == 1 for f in fs), 10)
                took = time.monotonic() - began
                self.assertTrue(cut, reader.frames)
                rst = next(f for f in reader.frames if f[0] == RST_STREAM and f[2] == 1)
                self.assertEqual(int.from_bytes(rst[3], "big"), CANCEL)
                self.assertGreater(took, 1.0)
                self.assertLess(took, 5.0)
                # The connection itself still serves.
                sock.sendall(request_headers(3, "GET", "/health", True))
                self.assertTrue(reader.wait(lambda fs: any(f[0] == DATA and f[2] == 3 and f[3] == b"ok\n"
                                                           for f in fs), 5), reader.frames)
                assert_healthy(self, relay.port)
            finally:
                stop.set()
                sock.close()


class StopDeadlineProbe(unittest.TestCase):
    def stop_with(self, open_trickle, trickle):
        relay = Relay(env=relay_env("stop_deadline_ms=1000")).start()
        try:
            sock = open_trickle(relay.port)
            stop = threading.Event()
            threading.Thread(target=trickle, args=(sock, stop), daemon=True).start()
            try:
                assert_healthy(self, relay.port)
                time.sleep(0.3)  # the trickle is under way; nothing waits on it
                began = time.monotonic()
                status = relay.stop(timeout=8)
                took = time.monotonic() - began
            finally:
                stop.set()
                sock.close()
        finally:
            if relay.exit_status is None:
                relay.stop(signal.SIGKILL)
        self.assertEqual(status, 0, relay.stderr)
        self.assertGreater(took, 0.8)
        self.assertLess(took, 5.0)

    def test_http11_body_trickle_is_cut_at_the_stop_deadline(self):
        def open_http11(port):
            sock = connect(port)
            sock.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\na")
            return sock
        self.stop_with(open_http11, trickle_http11)

    def test_http2_body_trickle_is_cut_at_the_stop_deadline(self):
        self.stop_with(lambda port: open_h2_upload(port)[0], trickle_h2)

    def test_second_signal_still_ends_at_once(self):
        relay = Relay(env=relay_env("stop_deadline_ms=60000")).start()
        sock = connect(relay.port)
        sock.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\na")
        try:
            assert_healthy(self, relay.port)
            relay.proc.send_signal(signal.SIGTERM)
            time.sleep(0.3)
            self.assertIsNone(relay.proc.poll())  # still waiting for the request
            self.assertEqual(relay.stop(signal.SIGTERM, timeout=5), -signal.SIGTERM)
        finally:
            sock.close()


class WaitingConnectionsProbe(unittest.TestCase):
    """The bound of connections without a whole request (8 here)."""

    def test_begun_requests_are_never_evicted_for_silent_newcomers(self):
        with Relay(env=relay_env("idle_bound=8")) as relay:
            begun = [connect(relay.port) for _ in range(8)]
            for s in begun:
                s.sendall(b"GET /health HTTP/1.1\r\n")
            time.sleep(0.2)  # their bytes have arrived; nothing else waits on it
            flood = [connect(relay.port) for _ in range(30)]
            try:
                for s in flood:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(status_line(s), 503)
                for s in begun:
                    s.sendall(b"Host: x\r\nConnection: close\r\n\r\n")
                    self.assertEqual(status_line(s), 200)
                assert_healthy(self, relay.port, within=2)
            finally:
                for s in begun + flood:
                    s.close()

    def test_late_requests_get_an_answer_every_one(self):
        # Requests that trail their connects: each is upgraded or refused with
        # 503, none closed without an answer.
        with Relay(env=relay_env("idle_bound=8")) as relay:
            socks = [connect(relay.port) for _ in range(40)]
            time.sleep(0.3)  # the clients' own delay; nothing waits on it
            try:
                for s in socks:
                    s.sendall(upgrade_request(relay.port))
                statuses = [status_line(s) for s in socks]
            finally:
                for s in socks:
                    s.close()
            self.assertEqual(statuses.count(None), 0, statuses)
            self.assertEqual(set(statuses) - {101, 503}, set(), statuses)
            self.assertGreaterEqual(statuses.count(101), 8, statuses)
            assert_healthy(self, relay.port, within=2)

    def test_an_honest_client_that_pauses_keeps_its_turn_under_a_connect_flood(self):
        with Relay(env=relay_env("idle_bound=8")) as relay:
            honest = connect(relay.port)
            flood = []
            try:
                for _ in range(40):
                    flood.append(connect(relay.port))
                time.sleep(0.1)  # the honest client's own pause; nothing waits on it
                honest.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(status_line(honest), 200)
            finally:
                honest.close()
                for s in flood:
                    s.close()
            assert_healthy(self, relay.port, within=2)


class ConnectionsPerAddressProbe(unittest.TestCase):
    def test_one_address_holds_a_bounded_number_of_http_connections(self):
        # A proxy elsewhere is the trusted one, so loopback clients are counted.
        env = relay_env(QUORVANTIS_TRUSTED_PROXIES="192.0.2.1", QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS="4")
        with Relay(env=env) as relay:
            held = [connect(relay.port) for _ in range(4)]
            try:
                for s in held:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(status_line(s), 200)
                self.assertEqual(http_request(relay.port, "GET", "/health").status, 503)
                held.pop().close()
                deadline = time.monotonic() + 5
                while http_request(relay.port, "GET", "/health").status != 200:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
            finally:
                for s in held:
                    s.close()


class DescriptorLimitProbe(unittest.TestCase):
    LIMIT = 96

    def test_a_full_descriptor_table_is_answered_503_without_spinning(self):
        def small_table():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))
        port = free_port()
        env = {"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_BIND": f"127.0.0.1:{port}"}
        from relay import _environment, binary
        proc = subprocess.Popen([binary()], env=_environment(env), preexec_fn=small_table,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        held = []
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
            # Keep-alive connections until the relay can take no more: the one it
            # then takes through its reserve descriptor is answered 503.
            refused = None
            for _ in range(self.LIMIT + 10):
                s = connect(port)
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                code = status_line(s)
                if code != 200:
                    refused = code
                    s.close()
                    break
                held.append(s)
            self.assertEqual(refused, 503)
            for _ in range(3):
                began = time.monotonic()
                self.assertEqual(http_request(port, "GET", "/health").status, 503)
                self.assertLess(time.monotonic() - began, 2.0)
            cpu = cpu_seconds(proc.pid)
            time.sleep(1.0)
            self.assertLess(cpu_seconds(proc.pid) - cpu, 0.5)  # waits, does not spin
            for s in held:
                s.close()
            held = []
            deadline = time.monotonic() + 5
            while http_request(port, "GET", "/health").status != 200:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)
        finally:
            for s in held:
                s.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()


class OutOfMemoryProbe(unittest.TestCase):
    def test_an_upgrade_without_memory_is_refused_503_and_the_next_one_served(self):
        with Relay(env=relay_env("fail_allocation=upgrade")) as relay:
            for expected in (503, 101):
                s = connect(relay.port)
                try:
                    s.sendall(upgrade_request(relay.port))
                    self.assertEqual(status_line(s), expected)
                finally:
                    s.close()
            assert_healthy(self, relay.port)

    def test_a_stop_without_memory_still_ends_with_status_0(self):
        relay = Relay(env=relay_env("fail_allocation=stop")).start()
        assert_healthy(self, relay.port)
        self.assertEqual(relay.stop(timeout=8), 0, relay.stderr)


class ScrapeFloodProbe(unittest.TestCase):
    def test_scrapes_are_answered_from_a_snapshot_and_connections_bounded(self):
        metrics_port = free_port()
        env = relay_env("metrics_cache_ms=60000", QUORVANTIS_METRICS_BIND=f"127.0.0.1:{metrics_port}")
        with Relay(env=env) as relay:
            first = http_request(metrics_port, "GET", "/metrics")
            self.assertEqual(first.status, 200)
            # A WebSocket opens between two scrapes: the snapshot does not see it.
            ws = connect(relay.port)
            try:
                ws.sendall(upgrade_request(relay.port))
                self.assertEqual(status_line(ws), 101)
                for _ in range(200):
                    self.assertEqual(http_request(metrics_port, "GET", "/metrics").body, first.body)
            finally:
                ws.close()
            # The listener holds a few dozen connections; past them, 503.
            held = []
            try:
                statuses = []
                for _ in range(40):
                    s = connect(metrics_port)
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                    statuses.append(status_line(s))
                    held.append(s)
                self.assertEqual(statuses.count(200), 32, statuses)
                self.assertEqual(statuses.count(503), 8, statuses)
                assert_healthy(self, relay.port)
            finally:
                for s in held:
                    s.close()


if __name__ == "__main__":
    unittest.main()
