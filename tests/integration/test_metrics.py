"""The metrics listener of the running binary over loopback: off unless
QUORVANTIS_METRICS_BIND is set, never on the relay's own address, values that move
as a scripted browser creates, joins, starts and sends packets, output that
promtool accepts, and a bad metrics address failing the start like the relay's own."""

import asyncio
import re
import shutil
import socket
import subprocess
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

    @unittest.skipUnless(shutil.which("promtool"), "promtool is not installed")
    def test_promtool_accepts_the_output(self):
        done = subprocess.run(["promtool", "check", "metrics"], input=scrape(self.metrics_port).encode(),
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout + done.stderr, b"", "promtool had remarks")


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
