"""The metrics listener of the running binary over loopback: off unless
QUORVANTIS_METRICS_BIND is set, never on the relay's own address, values that move
as a scripted browser creates, joins, starts and sends packets, output that
promtool accepts, and a bad metrics address failing the start like the relay's own."""

import asyncio
import re
import shutil
import socket
import subprocess
import time
import unittest

import websockets.exceptions

from relay import Relay, free_port, http_request, run
from ws_client import connect, next_event, send
from test_match import EVERYONE, next_binary, plain, start_match

ORIGIN = "http://test.invalid"
SAMPLE = re.compile(r'^([a-z_]+)(\{[^}]*\})? (\S+)$')


def scrape(port):
    res = http_request(port, "GET", "/metrics")
    assert res.status == 200, res
    assert res.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8", res.headers
    return res.body.decode()


def samples(text):
    """{'name{labels}': value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        match = SAMPLE.match(line)
        assert match, f"not a sample line: {line!r}"
        out[match.group(1) + (match.group(2) or "")] = float(match.group(3))
    return out


class MetricsOff(unittest.TestCase):
    def test_relay_router_never_serves_metrics(self):
        for env in [{"QUORVANTIS_ORIGINS": ORIGIN},
                    {"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_METRICS_BIND": f"127.0.0.1:{free_port()}"}]:
            with self.subTest(metrics="QUORVANTIS_METRICS_BIND" in env), Relay(env=env) as relay:
                self.assertEqual(http_request(relay.port, "GET", "/metrics").status, 404)
                self.assertEqual(http_request(relay.port, "GET", "/health").status, 200)


class MetricsOn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.metrics_port = free_port()
        cls.started_at = time.time()
        # Every scrape renders afresh, so a value reflects the step just taken
        # (the relay otherwise serves one rendering for 250 ms).
        cls.relay = Relay(env={"QUORVANTIS_ORIGINS": ORIGIN,
                               "QUORVANTIS_METRICS_BIND": f"127.0.0.1:{cls.metrics_port}",
                               "QUORVANTIS_TEST_FRONT_LIMITS": "metrics_cache_ms=0"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def values(self):
        return samples(scrape(self.metrics_port))

    def test_values_follow_a_match(self):
        moments = {}

        async def go():
            moments["before"] = self.values()
            # A page from an origin nobody listed is refused before any permit.
            try:
                async with connect(self.relay.port, origin="http://elsewhere.invalid"):
                    pass
            except websockets.exceptions.InvalidStatusCode:
                pass
            sockets, joined, start = await start_match(self.relay.port, ["Alpha", "Bravo"], negotiate=False)
            a, b = sockets
            try:
                moments["started"] = self.values()
                for n in range(40):
                    await a.send(plain(EVERYONE, b"%03d" % n))
                for _ in range(40):
                    await next_binary(b)
                await send(a, {"type": "chat", "text": ""})
                await next_event(a, "error")
                moments["packets"] = self.values()
            finally:
                for ws in sockets:
                    await ws.close()
        asyncio.run(asyncio.wait_for(go(), 60))

        before, started, packets = moments["before"], moments["started"], moments["packets"]

        def moved(after, first, key):
            return after.get(key, 0) - first.get(key, 0)

        self.assertEqual(before['quorvantis_relay_connections_limit'], 512)
        self.assertEqual(moved(started, before, 'quorvantis_relay_upgrades_refused_total{reason="origin"}'), 1)
        self.assertEqual(started['quorvantis_relay_connections_open'], 2)
        self.assertEqual(started['quorvantis_relay_rooms{phase="playing"}'], 1)
        self.assertEqual(started['quorvantis_relay_players{state="connected"}'], 2)
        for command in ["create", "join", "ready", "start"]:
            with self.subTest(command=command):
                self.assertGreaterEqual(
                    moved(started, before, f'quorvantis_relay_control_messages_total{{command="{command}"}}'), 1)
        # 40 packets of 6 bytes in, one copy of each to the other player out.
        self.assertEqual(moved(packets, started, 'quorvantis_relay_packets_in_total{transport="plain"}'), 40)
        self.assertEqual(moved(packets, started, 'quorvantis_relay_packets_out_total{transport="plain"}'), 40)
        self.assertEqual(moved(packets, started, 'quorvantis_relay_bytes_in_total{transport="plain"}'), 240)
        self.assertEqual(moved(packets, started, 'quorvantis_relay_bytes_out_total{transport="plain"}'), 240)
        self.assertEqual(moved(packets, started, 'quorvantis_relay_errors_total{command="chat"}'), 1)
        self.assertGreater(packets["process_resident_memory_bytes"], 0)
        self.assertGreater(packets["process_cpu_seconds_total"], 0)

    def test_build_info_names_version_and_compiler(self):
        text = scrape(self.metrics_port)
        self.assertRegex(text, r'(?m)^quorvantis_relay_build_info\{version="[^"]+",compiler="[^"]+"\} 1$')
        # One version: the one --version prints, which the package carries.
        version = run(["--version"]).stdout.decode().split()[1]
        self.assertIn(f'quorvantis_relay_build_info{{version="{version}",', text)

    def test_process_start_time_is_when_the_relay_started(self):
        start = samples(scrape(self.metrics_port))["process_start_time_seconds"]
        self.assertLess(abs(start - self.started_at), 30)
        self.assertEqual(samples(scrape(self.metrics_port))["process_start_time_seconds"], start)

    @unittest.skipUnless(shutil.which("promtool"), "promtool is not installed")
    def test_promtool_accepts_the_output(self):
        done = subprocess.run(["promtool", "check", "metrics"], input=scrape(self.metrics_port).encode(),
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout + done.stderr, b"", "promtool had remarks")


def upgrade(port, forwarded_for, origin=ORIGIN):
    """A raw WebSocket upgrade that says it comes through a proxy for
    `forwarded_for`; returns the socket, still open, and the status code."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(("GET /rooms HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               f"Origin: {origin}\r\nX-Forwarded-For: {forwarded_for}\r\n\r\n").encode())
    head = b""
    while b"\r\n" not in head:
        chunk = s.recv(64)
        if not chunk:
            break
        head += chunk
    return s, int(head.split(b" ", 2)[1])


class RefusalsByReason(unittest.TestCase):
    """Each reason a page is turned away is counted apart and logged with the
    client it came from: one address over its cap is not a full relay."""

    def test_address_cap_and_origin_are_counted_and_logged_apart(self):
        metrics_port = free_port()
        env = {"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_METRICS_BIND": f"127.0.0.1:{metrics_port}",
               "QUORVANTIS_TRUSTED_PROXIES": "127.0.0.1", "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS": "2",
               "QUORVANTIS_TEST_FRONT_LIMITS": "metrics_cache_ms=0"}
        with Relay(env=env) as relay:
            before = samples(scrape(metrics_port))
            held = []
            try:
                for expected in (101, 101, 503):
                    s, status = upgrade(relay.port, "203.0.113.9")
                    held.append(s)
                    self.assertEqual(status, expected)
                s, status = upgrade(relay.port, "198.51.100.7")  # another address still gets in
                held.append(s)
                self.assertEqual(status, 101)
                s, status = upgrade(relay.port, "198.51.100.7", origin='https://x.example\tevent=forged')
                held.append(s)
                self.assertEqual(status, 403)
                after = samples(scrape(metrics_port))
            finally:
                for s in held:
                    s.close()
            relay.wait_for_line(r'^event=upgrade_refused reason=origin ')

        def moved(reason):
            key = f'quorvantis_relay_upgrades_refused_total{{reason="{reason}"}}'
            return after[key] - before[key]
        self.assertEqual([moved(r) for r in ("address_limit", "connection_limit", "origin", "not_accepting")],
                         [1, 0, 1, 0])
        events = [line for line in relay.stderr.splitlines() if line.startswith("event=upgrade_refused")]
        self.assertEqual(events, [
            "event=upgrade_refused reason=address_limit client=203.0.113.9",
            'event=upgrade_refused reason=origin origin="https://x.example\\tevent=forged" client=198.51.100.7',
        ])


    def test_a_flood_of_refusals_is_cut_and_counted_in_the_log(self):
        metrics_port = free_port()
        env = {"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_METRICS_BIND": f"127.0.0.1:{metrics_port}",
               "QUORVANTIS_TEST_FRONT_LIMITS": "metrics_cache_ms=0"}
        with Relay(env=env) as relay:
            before = samples(scrape(metrics_port))
            for _ in range(100):
                s, status = upgrade(relay.port, "203.0.113.9", origin="https://flood.example")
                s.close()
                self.assertEqual(status, 403)
            # The count comes once the second is over, even with nothing logged after.
            relay.wait_for_line(r"^event=log_suppressed ")
            after = samples(scrape(metrics_port))
        key = 'quorvantis_relay_upgrades_refused_total{reason="origin"}'
        self.assertEqual(after[key] - before[key], 100, "the metrics count every refusal")
        lines = relay.stderr.splitlines()
        written = [line for line in lines if line.startswith("event=upgrade_refused ")]
        counts = [line for line in lines if line.startswith("event=log_suppressed ")]
        for line in counts:
            self.assertRegex(line, r"^event=log_suppressed count=(\d+) upgrade_refused=\1$")
        # Every refusal is either a line or in a count; what a later second still
        # held came out when the relay stopped.
        self.assertEqual(len(written) + sum(int(line.split()[1].split("=")[1]) for line in counts), 100)
        self.assertLessEqual(len(written), 20 * len(counts))


class MetricsBindErrors(unittest.TestCase):
    def test_bad_metrics_address_fails_the_start_like_the_relays_own(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            cases = ["nonsense", "127.0.0.1", ":9464", "127.0.0.1:", f"127.0.0.1:{port}",
                     "127.0.0.1:99999", "name.invalid:9464"]
            for bind in cases:
                with self.subTest(bind=bind):
                    done = run(env={"QUORVANTIS_BIND": f"127.0.0.1:{free_port()}",
                                    "QUORVANTIS_METRICS_BIND": bind}, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertTrue(done.stderr.startswith(b"bind metrics listener: "), done.stderr)
                    self.assertEqual(done.stderr.count(b"\n"), 1, done.stderr)
                    self.assertNotIn(b"listening on", done.stderr)
                    if bind.endswith(f":{port}"):
                        self.assertIn(b"Address already in use", done.stderr)


if __name__ == "__main__":
    unittest.main()
