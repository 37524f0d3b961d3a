"""Upgrade in place against the real binary over loopback: SIGHUP makes the relay
start the file at its own path again and hand every socket and its whole state to
the new process, which the browsers must not notice.

The main test runs a reliable match and a plain match of Python browsers, a lobby
room, and (when Chromium is installed) a page of headless Chromium playing its own
reliable match, while the relay is upgraded ten times in a row, once more with a
build whose state format it must refuse, and while another thread connects to the
listening port again and again. Every reliable frame must arrive exactly once and in
order, every plain packet sent must arrive, no socket may close, no gap notice and no
`room` event may come that nothing caused, the answers to the same questions stay the
same, the metrics keep counting, and a seat lost before the last upgrade is resumed
after it with the token it was given before the first.

The failure cases (no binary at the path, the new process killed halfway through
the restore, a state format the new build refuses) each leave the old process
serving with every browser unaffected, and a normal upgrade works afterwards. Also:
a second SIGHUP while an upgrade is in progress is ignored, an HTTP request in
flight at the hand-over is answered, SIGTERM still stops the relay in order, and in
home relay mode SIGHUP hands nothing over and still ends the relay, as closing its
console does.
"""

import asyncio
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import websockets.client
import websockets.exceptions

from browser_pages import BROWSER_DIR, CHROMIUM, install_page_packages
from lan_relay import HomeRelay
from relay import http_request
from test_connection_end import RawConnection, client_frame, upgrade_request
from test_health import read_response
from test_metrics import samples
from upgrade_relay import UpgradableRelay, become_subreaper, other_format_binary, process_state
from ws_client import ORIGIN

ENGINE, DATA, MAP_HASH = "a" * 64, "b" * 64, "c" * 64
SETTINGS = {"map": "scm01ea", "mapHash": MAP_HASH, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}
EVERYONE = 0xFFFF
TIMEOUT = 20
FRAME_EVERY = 0.02     # seconds between two packets of one player
WINDOW = 32            # own reliable frames in flight beyond what the relay confirmed
UPGRADES = 10
CONNECTION_ERRORS = (OSError, asyncio.TimeoutError, EOFError, websockets.exceptions.WebSocketException)


def setUpModule():
    # A new relay process outlives its parent, the old one; as a subreaper this test
    # inherits it and can read its exit status.
    become_subreaper()


def body(origin, seq):
    """The payload of packet `seq` of player `origin`: it names both, and its length varies."""
    return struct.pack(">HI", origin, seq) + bytes([seq % 251]) * (seq * 397 % 2000 + 1)


def reliable_frame(recipient, seq, ack, payload):
    return struct.pack(">BHII", 2, recipient, seq, ack) + payload


def plain_packet(recipient, payload):
    return struct.pack(">BH", 1, recipient) + payload


class Page:
    """One Python browser: a WebSocket and everything it was sent, read by a task of its
    own. What must not happen goes into `problems`."""

    def __init__(self, name, port):
        self.name = name
        self.port = port
        self.ws = None
        self.reader = None
        self.inbox = []
        self.cond = asyncio.Condition()
        self.problems = []
        self.allowed_errors = set()
        self.quiet = False       # nothing in the room changes now: a `room` event is a fault
        self.leaving = False     # the test itself cuts this socket
        self.id = self.token = self.room = None

    async def open(self):
        self.ws = await websockets.client.connect(
            f"ws://127.0.0.1:{self.port}/rooms", origin=ORIGIN, ping_interval=None, max_size=None,
            open_timeout=TIMEOUT, close_timeout=1)
        self.leaving = False
        self.reader = asyncio.ensure_future(self.read(self.ws))
        return self

    async def read(self, ws):
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    self.on_binary(message)
                else:
                    event = json.loads(message)
                    self.on_event(event)
                    self.inbox.append(event)
                async with self.cond:
                    self.cond.notify_all()
        except CONNECTION_ERRORS:
            pass
        if not self.leaving:
            self.problems.append(f"{self.name}: the connection closed ({ws.close_code} {ws.close_reason!r})")

    async def cut(self):
        """The browser loses its socket, as a page reload does."""
        self.leaving = True
        self.ws.transport.abort()
        await asyncio.gather(self.reader, return_exceptions=True)

    async def close(self):
        if self.ws is not None:
            self.leaving = True
            self.ws.transport.abort()
            await asyncio.gather(self.reader, return_exceptions=True)

    def on_binary(self, raw):
        self.problems.append(f"{self.name}: an unexpected binary message")

    def on_event(self, event):
        kind = event["type"]
        if kind == "error" and event["message"] not in self.allowed_errors:
            self.problems.append(f"{self.name}: error {event['message']!r}")
        elif kind == "transport_gap":
            self.problems.append(f"{self.name}: {event}")
        elif kind == "room" and self.quiet:
            self.problems.append(f"{self.name}: a room event nothing caused: {event}")

    async def until(self, predicate, what, timeout=TIMEOUT):
        async with self.cond:
            try:
                await asyncio.wait_for(self.cond.wait_for(predicate), timeout)
            except asyncio.TimeoutError:
                raise AssertionError(f"{self.name}: no {what} within {timeout} s; problems: {self.problems[:5]}")

    def mark(self):
        return len(self.inbox)

    async def expect(self, type_, since, where=lambda e: True, timeout=TIMEOUT):
        found = []

        def seen():
            for event in self.inbox[since:]:
                if event["type"] == type_ and where(event):
                    found.append(event)
                    return True
            return False
        await self.until(seen, f"{type_} event", timeout)
        return found[0]

    async def send_json(self, obj):
        await self.ws.send(json.dumps(obj))

    async def keep_present(self):
        """Repeats `status`, as the site does, so that the visitor stays present."""
        while True:
            await asyncio.sleep(10)
            if not self.leaving:
                try:
                    await self.send_json({"type": "status"})
                except CONNECTION_ERRORS:
                    pass

    async def ask(self, obj, type_, where=lambda e: True):
        since = self.mark()
        await self.send_json(obj)
        return await self.expect(type_, since, where)


class Sender(Page):
    """A player whose `send_loop` runs while `sending` is set."""

    def __init__(self, name, port):
        super().__init__(name, port)
        self.sending = False
        self.sender = None

    def start_sending(self):
        self.sending = True
        self.sender = asyncio.ensure_future(self.send_loop())

    async def stop_sending(self):
        self.sending = False
        if self.sender is not None:
            await self.sender
            self.sender = None


class ReliablePlayer(Sender):
    """Sends numbered frames to everybody without pause and checks the relay's stream:
    frame n + 1 after frame n, every frame of every sender once and in its order."""

    def __init__(self, name, port):
        super().__init__(name, port)
        self.made = 0            # own frames 1..made exist
        self.next_send = 1
        self.relay_has = 0       # the relay accepted own frames up to this number
        self.have = 0            # relay stream received in order
        self.raw = {}
        self.got = {}            # sender id -> its last frame received
        self.lenient_until = None    # probe of the replay request after a resume
        self.early = 0
        self.cap = None          # makes no frame past this number while a receiver is away

    def on_binary(self, raw):
        kind, sender, number, ack = struct.unpack(">BHII", raw[:11])
        if kind != 2:
            self.problems.append(f"{self.name}: a message of kind {kind}")
            return
        self.relay_has = max(self.relay_has, ack)
        lenient = self.lenient_until is not None
        if number <= self.have:
            # Only a resumed browser may see a number again, and then byte for byte.
            if not lenient or raw != self.raw.get(number):
                self.problems.append(f"{self.name}: frame {number} again, holding {self.have}")
            return
        if number != self.have + 1:
            if lenient:
                self.early += 1     # pumped before the replay request was read; sent again
                return
            self.problems.append(f"{self.name}: frame {number} after {self.have}")
        self.have = number
        self.raw[number] = raw
        origin, seq = struct.unpack(">HI", raw[11:17])
        if origin != sender or raw[11:] != body(origin, seq):
            self.problems.append(f"{self.name}: frame {number} from {sender} carries {origin}/{seq}, damaged")
        last = self.got.get(sender, 0)
        if seq != last + 1:
            self.problems.append(f"{self.name}: frame {seq} of player {sender} after {last}")
        self.got[sender] = seq

    def on_event(self, event):
        super().on_event(event)
        if event["type"] == "transport_ack":
            self.relay_has = max(self.relay_has, event["sent"])
            if event["probe"] == self.lenient_until:
                # Everything after `sent` goes again, in order.
                self.lenient_until = None
                self.next_send = event["sent"] + 1

    async def send_loop(self):
        last_probe = 0.0
        loop = asyncio.get_running_loop()
        try:
            while self.sending:
                if self.next_send <= self.relay_has + WINDOW and (self.cap is None or self.next_send <= self.cap):
                    self.made = max(self.made, self.next_send)
                    await self.ws.send(reliable_frame(EVERYONE, self.next_send, self.have,
                                                      body(self.id, self.next_send)))
                    self.next_send += 1
                # At most four control messages a second: whatever piles up in the
                # socket during a hand-over stays far below the relay's 30 a second.
                if loop.time() - last_probe >= 0.25:
                    await self.acknowledge()
                    last_probe = loop.time()
                await asyncio.sleep(FRAME_EVERY)
        except CONNECTION_ERRORS as e:
            if not self.leaving:
                self.problems.append(f"{self.name}: sending failed: {e!r}")

    async def acknowledge(self):
        await self.send_json({"type": "transport", "received": self.have, "replay": False, "probe": 1})

    def received_from(self, other):
        return self.got.get(other.id, 0)


class PlainPlayer(Sender):
    """Sends plain packets to everybody and checks that every packet of every other
    player arrives once, in order, with the sender's id in its recipient field."""

    def __init__(self, name, port):
        super().__init__(name, port)
        self.made = 0
        self.got = {}

    def on_binary(self, raw):
        kind, sender = struct.unpack(">BH", raw[:3])
        origin, seq = struct.unpack(">HI", raw[3:9])
        if kind != 1 or origin != sender or raw[3:] != body(origin, seq):
            self.problems.append(f"{self.name}: packet {origin}/{seq} from {sender} damaged")
        last = self.got.get(sender, 0)
        if seq != last + 1:
            self.problems.append(f"{self.name}: packet {seq} of player {sender} after {last}")
        self.got[sender] = seq

    async def send_loop(self):
        try:
            while self.sending:
                self.made += 1
                await self.ws.send(plain_packet(EVERYONE, body(self.id, self.made)))
                await asyncio.sleep(FRAME_EVERY)
        except CONNECTION_ERRORS as e:
            self.problems.append(f"{self.name}: sending failed: {e!r}")

    def received_from(self, other):
        return self.got.get(other.id, 0)

    async def burst(self, count):
        """Packets written at once: bytes on their way when the relay is handed over."""
        for _ in range(count):
            self.made += 1
            await self.ws.send(plain_packet(EVERYONE, body(self.id, self.made)))


async def seat(players, negotiate=False, start=True):
    """Seats the players in one new room (the first hosts), negotiates the reliable
    transport if asked and starts the match if asked. Returns the `start` event."""
    host = players[0]
    for p in players:
        await p.open()
    joined = await host.ask({"type": "create", "protocol": 1, "game": "td", "engine": ENGINE, "data": DATA,
                             "name": host.name, "settings": SETTINGS}, "joined")
    host.id, host.token, host.room = joined["peer"], joined["resumeToken"], joined["room"]
    for p in players[1:]:
        answer = await p.ask({"type": "join", "protocol": 1, "room": host.room, "game": "td",
                              "engine": ENGINE, "data": DATA, "name": p.name}, "joined")
        p.id, p.token, p.room = answer["peer"], answer["resumeToken"], host.room
    if not start:
        return None
    for p in players:
        if negotiate:
            await p.ask({"type": "transport", "received": 0, "replay": False, "probe": 1}, "transport_ack")
    since = host.mark()
    for p in players:
        await p.send_json({"type": "ready", "ready": True, "map_hash": MAP_HASH})
    await host.expect("room", since, lambda e: len(e["players"]) == len(players)
                      and all(q["ready"] for q in e["players"]))
    marks = [p.mark() for p in players]
    await host.send_json({"type": "start"})
    starts = [await p.expect("start", m) for p, m in zip(players, marks)]
    assert all(s == starts[0] for s in starts), starts
    assert starts[0]["transport"] == (2 if negotiate else 1), starts[0]
    return starts[0]


class Traffic:
    """The browsers of one test, their matches and the checks over all of them."""

    def __init__(self, port):
        self.reliable = [ReliablePlayer(n, port) for n in ("Ayla", "Bram", "Cato")]
        self.plain = [PlainPlayer(n, port) for n in ("Dina", "Eskil")]
        self.match = None

    @property
    def players(self):
        return self.reliable + self.plain

    async def begin(self):
        self.match = await seat(self.reliable, negotiate=True)
        await seat(self.plain)
        for p in self.players:
            p.start_sending()

    def senders_of(self, receiver):
        group = self.reliable if receiver in self.reliable else self.plain
        return [p for p in group if p is not receiver]

    async def flowing(self, packets=10, players=None):
        """Waits until every receiver got `packets` more from every other player that sends."""
        players = players or self.players
        goals = {(r, s): r.received_from(s) + packets for r in players for s in self.senders_of(r)
                 if s.sending and getattr(s, "cap", None) is None}
        for (r, s), goal in goals.items():
            await r.until(lambda: r.received_from(s) >= goal or r.problems,
                          f"packets of {s.name} flowing again (at {r.received_from(s)}, want {goal})")
        self.assert_no_problems()

    def quiet(self, on, players=None):
        for p in players or self.players:
            p.quiet = on

    def problems(self):
        return [x for p in self.players for x in p.problems]

    def assert_no_problems(self):
        problems = self.problems()
        if problems:
            raise AssertionError(f"{len(problems)} problems, the first: {problems[:8]}")

    async def drain(self, timeout=30):
        """No new packets: every own frame accepted by the relay and every packet sent
        held by every receiver."""
        for p in self.players:
            await p.stop_sending()
        deadline = time.monotonic() + timeout
        while True:
            missing = self.first_missing()
            if missing is None or self.problems():
                break
            if time.monotonic() > deadline:
                raise AssertionError(missing)
            for p in self.reliable:
                await p.acknowledge()
            await asyncio.sleep(0.1)
        self.assert_no_problems()

    def first_missing(self):
        for s in self.reliable:
            if s.relay_has < s.made:
                return f"the relay accepted {s.relay_has} of the {s.made} frames of {s.name}"
        for r in self.players:
            for s in self.senders_of(r):
                if r.received_from(s) != s.made:
                    return f"{r.name} holds {r.received_from(s)} of the {s.made} packets of {s.name}"
        return None

    async def close(self):
        for p in self.players:
            p.sending = False
        for p in self.players:
            await p.close()


class ListenerProbe(threading.Thread):
    """Connects to the relay's port again and again and asks for /health on every
    connection: across a hand-over the listening socket must neither refuse nor lose one."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.answered = 0
        self.failures = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=15) as s:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")
                    data = b""
                    while chunk := s.recv(4096):
                        data += chunk
                if data.startswith(b"HTTP/1.1 200") and data.endswith(b"\r\n\r\nok\n"):
                    self.answered += 1
                else:
                    self.failures.append(f"answer {data[:80]!r}")
            except OSError as e:
                self.failures.append(repr(e))
            self.stopping.wait(0.005)

    def finish(self):
        self.stopping.set()
        self.join(30)
        return self.answered, self.failures


class BrowserPage:
    """tests/browser/upgrade_match.mjs: a Chromium page with a reliable match of its own."""

    def __init__(self, origin):
        install_page_packages()
        self.proc = subprocess.Popen(["node", "upgrade_match.mjs"], cwd=BROWSER_DIR, text=True,
                                     env={**os.environ, "QV_RELAY_ORIGIN": origin},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    async def line(self, prefix, timeout=90):
        while True:
            line = await asyncio.wait_for(asyncio.to_thread(self.proc.stdout.readline), timeout)
            if not line:
                raise AssertionError(f"the page ended before {prefix!r}: {self.proc.stderr.read()}")
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    async def finish(self):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.flush()
        return json.loads(await self.line("result "))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            pipe.close()


def counters(text):
    """The relay's own counters of one scrape (a process's CPU time starts again in a new one)."""
    return {k: v for k, v in samples(text).items() if k.startswith("quorvantis_relay_") and "_total" in k}


def scrape(relay):
    res = http_request(relay.metrics_port, "GET", "/metrics")
    assert res.status == 200, res
    return res.body.decode()


def gauge(text, key):
    return samples(text).get(key)


class UpgradeTestCase(unittest.TestCase):
    env = {}
    metrics = False

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qv-upgrade-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.relay = UpgradableRelay(self.dir, env=self.env, metrics=self.metrics, origins=[ORIGIN]).start()
        self.addCleanup(self.relay.kill_everything)

    def assert_upgraded(self, done):
        """The old process of a successful upgrade answered its HTTP and left with 0."""
        self.assertEqual(self.relay.reap(done.old_pid), 0, self.relay.stderr[-3000:])
        self.relay.wait_event("relay_stopped", done.since, lambda f: f["status"] == "0")
        self.assertEqual(done.started["binary"], self.relay.path)
        self.assertEqual(done.complete["new_pid"], str(done.new_pid))

    async def upgrade(self):
        done = await asyncio.to_thread(self.relay.upgrade)
        await asyncio.to_thread(self.assert_upgraded, done)
        return done

    async def assert_still_serving(self, since, old_pid, traffic):
        """After a failed upgrade: the same process, still taking new browsers, every old
        one still playing."""
        self.assertEqual(self.relay.pid, old_pid)
        self.assertNotIn(process_state(old_pid), (None, "Z"))
        self.assertEqual(self.relay.events("upgrade_complete", since), [])
        self.assertEqual(self.relay.events("upgrade_restored", since), [])
        self.assertEqual(self.relay.events("relay_stopped", since), [])
        res = await asyncio.to_thread(http_request, self.relay.port, "GET", "/health")
        self.assertEqual((res.status, res.body), (200, b"ok\n"))
        newcomer = await Page("Newcomer", self.relay.port).open()
        try:
            caps = await newcomer.ask({"type": "capabilities"}, "capabilities")
            self.assertEqual(caps["games"], ["td", "ra", "ts"])
        finally:
            await newcomer.close()
        await traffic.flowing()


class UpgradesInARow(UpgradeTestCase):
    metrics = True
    # Every scrape renders afresh, so that two scrapes around a hand-over compare.
    env = {"QUORVANTIS_TEST_FRONT_LIMITS": "metrics_cache_ms=0"}

    def test_ten_upgrades_under_a_running_match_go_unnoticed(self):
        page = None
        if os.path.exists(CHROMIUM):
            page = BrowserPage(f"http://127.0.0.1:{self.relay.port}")
            self.addCleanup(page.close)
        else:
            print("\nchromium is not installed: the page part is left out", flush=True)
        self.assertTrue(os.path.exists(other_format_binary()),
                        "build quorvantis-relay-other-format next to the relay")
        report = asyncio.run(asyncio.wait_for(self.scenario(page), 170))
        print(f"\nupgrades: {report}", flush=True)

    async def scenario(self, page):
        relay = self.relay
        traffic = Traffic(relay.port)
        hosts, guest = Page("Host", relay.port), Page("Guest", relay.port)
        lobby = [hosts, guest]
        probe = ListenerProbe(relay.port)
        pauses = []
        heartbeats = []
        try:
            await traffic.begin()
            await seat(lobby, start=False)
            for p, visitor in zip(lobby, ("1" * 32, "2" * 32)):
                await p.ask({"type": "presence", "visitor": visitor}, "presence")
            heartbeats = [asyncio.ensure_future(p.keep_present()) for p in lobby]
            await hosts.ask({"type": "publish", "public": True, "capacity": 4}, "room")
            if page is not None:
                await page.line("playing")

            async def questions():
                """What a page asks of the relay; the answers must not change across upgrades."""
                return {
                    "lookup": await hosts.ask({"type": "lookup", "room": hosts.room}, "room_info"),
                    "list": await guest.ask({"type": "list", "protocol": 1, "game": "td", "engine": ENGINE,
                                             "data": DATA}, "rooms"),
                    "capabilities": await guest.ask({"type": "capabilities"}, "capabilities"),
                    "status": await hosts.ask({"type": "status"}, "status"),
                }
            await traffic.flowing()
            before = await questions()
            self.assertEqual([r["room"] for r in before["list"]["rooms"]], [hosts.room])
            everyone = traffic.players + lobby
            for p in everyone:
                p.quiet = True
            probe.start()

            def open_connections():
                return sum(1 for p in everyone if not p.leaving) + (2 if page is not None else 0)
            await self.until_open_connections(open_connections())
            for n in range(1, UPGRADES + 1):
                if n == 6:
                    await self.refused_format(traffic)
                if n == UPGRADES:
                    await self.drop_before_last_upgrade(traffic, lobby)
                await self.until_open_connections(open_connections())
                first = await asyncio.to_thread(scrape, relay)
                for p in traffic.plain:
                    await p.burst(20)
                done = await self.upgrade()
                pauses.append(done.complete.get("pause_ms"))
                second = await asyncio.to_thread(scrape, relay)
                self.assert_metrics_carried(first, second, open_connections())
                self.assertEqual(int(done.complete["connections"]), open_connections(), done.complete)
                self.assertEqual(int(done.restored["connections"]), open_connections(), done.restored)
                self.assertEqual(int(done.restored["rooms"]), 4 if page is not None else 3, done.restored)
                await traffic.flowing()
                if n == UPGRADES - 1:
                    self.assertEqual(await questions(), before, "the same questions, other answers")

            await self.resume_after_last_upgrade(traffic, lobby)
            answered, failures = await asyncio.to_thread(probe.finish)
            self.assertEqual(failures, [], f"the listener refused or lost {len(failures)} of "
                                           f"{answered + len(failures)} connections")
            await self.lobby_goes_on(hosts, guest, before)
            await traffic.drain()
            for p in everyone:
                self.assertEqual(p.problems, [], p.name)

            final = await asyncio.to_thread(scrape, relay)
            frames = sum(p.made for p in traffic.reliable)
            self.assertGreaterEqual(samples(final)['quorvantis_relay_packets_in_total{transport="reliable"}'],
                                    frames, "the reliable packets counted since the first process")

            if page is not None:
                result = await page.finish()
                self.assertEqual(result["problems"], [], result)
                self.assertEqual(result["after"], result["before"], "the page's answers changed")
                self.assertGreater(min(result["frames"]), 0, result)
            return (f"{UPGRADES} upgrades, pause_ms {pauses}, {answered} connections to the listener "
                    f"all answered, {frames} reliable frames, {sum(p.made for p in traffic.plain)} plain packets"
                    + (f", page frames {result['frames']}" if page is not None else ""))
        finally:
            probe.stopping.set()
            for h in heartbeats:
                h.cancel()
            await traffic.close()
            for p in lobby:
                await p.close()

    def assert_metrics_carried(self, first, second, open_connections):
        before, after = counters(first), counters(second)
        went_back = {k: (v, after.get(k)) for k, v in before.items() if after.get(k, -1) < v}
        self.assertEqual(went_back, {}, "counters that did not survive the hand-over")
        for key in ('quorvantis_relay_rooms{phase="playing"}', 'quorvantis_relay_rooms{phase="lobby"}',
                    'quorvantis_relay_players{state="connected"}',
                    'quorvantis_relay_players{state="disconnected"}'):
            self.assertEqual(gauge(second, key), gauge(first, key), key)
        self.assertEqual(gauge(second, "quorvantis_relay_connections_open"), open_connections)

    async def refused_format(self, traffic):
        """A build whose state format is two versions ahead must refuse this one's state;
        the relay goes on as it was. (What the refusal says is FailedUpgrades' part.)"""
        relay = self.relay
        old = relay.pid
        relay.install(other_format_binary())
        since = relay.hang_up()
        await asyncio.to_thread(relay.wait_event, "upgrade_failed", since)
        relay.install_real()
        await self.assert_still_serving(since, old, traffic)

    async def drop_before_last_upgrade(self, traffic, lobby):
        """A match seat and a lobby seat lose their sockets before the hand-over."""
        gone, host = traffic.reliable[2], lobby[0]
        others = [p for p in traffic.reliable if p is not gone]
        for p in traffic.reliable + lobby:
            p.quiet = False
        marks = {p: p.mark() for p in others + [host]}
        await gone.stop_sending()
        await gone.cut()
        await lobby[1].cut()
        for p in others:
            await p.expect("room", marks[p], lambda e: any(q["id"] == gone.id and not q["connected"]
                                                          for q in e["players"]))
        await host.expect("room", marks[host], lambda e: any(q["id"] == lobby[1].id and not q["connected"]
                                                            for q in e["players"]))
        await traffic.flowing(players=others)
        # Frames for the absent player wait in its replay buffer, across the hand-over;
        # the others send a bounded number more, so that it holds fewer than the 512
        # that would make the relay tell them to wait.
        for p in others:
            p.cap = p.made + 100
        for p in others + [host]:
            p.quiet = True

    async def until_open_connections(self, want):
        deadline = time.monotonic() + TIMEOUT
        while True:
            now = gauge(await asyncio.to_thread(scrape, self.relay), "quorvantis_relay_connections_open")
            if now == want:
                return
            self.assertLess(time.monotonic(), deadline, f"{now} connections open, not {want}")
            await asyncio.sleep(0.05)

    async def resume_after_last_upgrade(self, traffic, lobby):
        """The tokens given before the first upgrade take both seats back after the last."""
        gone = traffic.reliable[2]
        others = [p for p in traffic.reliable if p is not gone]
        for p in traffic.reliable + lobby:
            p.quiet = False
        marks = {p: p.mark() for p in others + [lobby[0]]}
        await gone.open()
        gone.lenient_until = 77
        resumed = await gone.ask({"type": "resume", "room": gone.room, "peer": gone.id, "token": gone.token,
                                  "match_id": traffic.match["match"]}, "resumed")
        self.assertEqual((resumed["room"], resumed["peer"], resumed["match"]),
                         (gone.room, gone.id, traffic.match["match"]))
        await gone.ask({"type": "transport", "received": gone.have, "replay": True, "probe": 77},
                       "transport_ack", lambda e: e["probe"] == 77)
        gone.start_sending()
        for p in others:
            p.cap = None
        for p in others:
            await p.expect("room", marks[p], lambda e: all(q["connected"] for q in e["players"]))

        guest = lobby[1]
        await guest.open()
        resumed = await guest.ask({"type": "resume", "room": guest.room, "peer": guest.id,
                                   "token": guest.token}, "resumed")
        self.assertEqual((resumed["peer"], resumed["match"]), (guest.id, None))
        await lobby[0].expect("room", marks[lobby[0]], lambda e: all(q["connected"] for q in e["players"]))
        await traffic.flowing()

    async def lobby_goes_on(self, host, guest, before):
        """Chat, settings and seats of the lobby room work as they did."""
        self.assertEqual(await host.ask({"type": "lookup", "room": host.room}, "room_info"), before["lookup"])
        mark = guest.mark()
        await host.send_json({"type": "chat", "text": "  still here  "})
        chat = await guest.expect("chat", mark)
        self.assertEqual((chat["text"], chat["peer"]), ("still here", host.id))
        mark = guest.mark()
        await host.send_json({"type": "configure", "settings": {**SETTINGS, "credits": 7000}})
        room = await guest.expect("room", mark, lambda e: e["settings"]["credits"] == 7000)
        self.assertEqual(room["host"], host.id)
        taken = {q["color"] for q in room["players"]}
        color = min(set(range(6)) - taken)
        mark = host.mark()
        await guest.send_json({"type": "player", "side": 1, "color": color})
        await host.expect("room", mark, lambda e: any(q["id"] == guest.id and (q["side"], q["color"]) == (1, color)
                                                      for q in e["players"]))


def assert_names_both_formats(test, reason):
    """The reason of a refused state names the format it got and the one it reads: two
    numbers two versions apart."""
    numbers = [int(n) for n in re.findall(r"\d+", reason)]
    test.assertTrue(any(b - a == 2 for a in numbers for b in numbers), f"reason {reason!r}")


class FailedUpgrades(UpgradeTestCase):
    """Each way an upgrade can fail leaves the old process serving everything it served,
    and the next upgrade works."""

    def test_the_old_process_goes_on_and_the_next_upgrade_works(self):
        asyncio.run(asyncio.wait_for(self.scenario(), 120))

    async def scenario(self):
        relay = self.relay
        traffic = Traffic(relay.port)

        async def missing():
            relay.remove_binary()
            since = relay.hang_up()
            failed = await asyncio.to_thread(relay.wait_event, "upgrade_failed", since)
            self.assertRegex(failed["reason"], r"(?i)no such file|missing|not found|does not exist|"
                             + re.escape(relay.path))
            return since

        async def killed_halfway():
            relay.install_stop_wrapper()
            since = relay.hang_up()
            started = await asyncio.to_thread(relay.wait_event, "upgrade_started", since)
            new = int(started["new_pid"])
            deadline = time.monotonic() + TIMEOUT
            while process_state(new) != "T":
                self.assertLess(time.monotonic(), deadline, f"process {new} never stopped itself: "
                                f"{process_state(new)}")
                await asyncio.sleep(0.01)
            # The stopped process runs the real binary already; the path gets it back
            # now, so that nothing after this depends on the wrapper.
            relay.install_real()
            # The upgrade is still in progress: another SIGHUP must not start a second
            # one, now or once this one has failed.
            again = relay.hang_up()
            os.kill(new, signal.SIGKILL)
            failed = await asyncio.to_thread(relay.wait_event, "upgrade_failed", since)
            self.assertRegex(failed["reason"], r"(?i)end|exit|die|kill|signal|before")
            ignored = await asyncio.to_thread(relay.wait_event, ("upgrade_ignored", "upgrade_started"), again)
            self.assertEqual(ignored, {"event": "upgrade_ignored", "reason": "an upgrade is in progress"},
                             "a SIGHUP during the upgrade started another one")
            return since

        async def other_format():
            relay.install(other_format_binary())
            since = relay.hang_up()
            failed = await asyncio.to_thread(relay.wait_event, "upgrade_failed", since)
            assert_names_both_formats(self, failed["reason"])
            return since

        # One relay goes through all of them in turn, so a case that fails leaves the
        # ones after it without a known state: the test stops there.
        cases = [("no binary at the path", missing),
                 ("a state format the new build refuses", other_format),
                 ("the new process killed halfway through the restore", killed_halfway)]
        try:
            await traffic.begin()
            await traffic.flowing()
            traffic.quiet(True)
            for name, provoke in cases:
                try:
                    old = relay.pid
                    since = await provoke()
                    relay.install_real()
                    await self.assert_still_serving(since, old, traffic)
                    await self.upgrade()
                    await traffic.flowing()
                except AssertionError as e:
                    raise AssertionError(f"{name}: {e}") from e
            await traffic.drain()
        finally:
            await traffic.close()


class HandOverEdges(UpgradeTestCase):
    def test_a_message_half_sent_at_the_hand_over_is_read_whole_after_it(self):
        relay = self.relay
        raw = RawConnection(relay.port)
        self.addCleanup(raw.close)
        raw.send(upgrade_request(relay.port))
        self.assertTrue(raw.response_head().startswith("HTTP/1.1 101"))
        # A command in two fragments; the second is cut inside its payload when the
        # old process hands the connection over, and finished for the new one.
        second = client_frame('bilities"}', opcode=0x0)
        raw.send(client_frame('{"type":"capa', fin=False) + second[:8])
        done = relay.upgrade()
        raw.send(second[8:])
        while True:
            opcode, payload = raw.frame()
            if opcode == 0x1:
                break
        self.assertEqual(json.loads(payload)["type"], "capabilities")
        self.assertEqual(done.restored["connections"], "1")
        self.assert_upgraded(done)

    def test_sighup_while_the_new_process_starts_is_ignored(self):
        relay = self.relay
        fifo = os.path.join(self.dir, "go")
        os.mkfifo(fifo)
        relay.install_gated_wrapper(fifo)
        old = relay.pid
        since = relay.hang_up()
        started = relay.wait_event("upgrade_started", since)
        new = int(started["new_pid"])
        relay.pids.append(new)
        again = relay.hang_up()
        ignored = relay.wait_event("upgrade_ignored", again)
        self.assertEqual(ignored["reason"], "an upgrade is in progress")
        with open(fifo, "w") as f:
            f.write("go\n")
        complete = relay.wait_event(("upgrade_complete", "upgrade_failed"), since)
        self.assertEqual(complete["event"], "upgrade_complete", complete)
        relay.wait_event("upgrade_restored", since, lambda f: f["pid"] == str(new))
        relay.pid = new
        self.assertEqual(relay.reap(old), 0)
        self.assertEqual(len(relay.events("upgrade_started", since)), 1)
        self.assertEqual(http_request(relay.port, "GET", "/health").body, b"ok\n")

    def test_http_in_flight_at_the_hand_over_is_answered_and_sigterm_still_stops(self):
        relay = self.relay
        with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: relay\r\n\r\n")
            self.assertTrue(read_response(s)[0].startswith("HTTP/1.1 200"))
            # Half a request on a connection of the old process when the hand-over ends.
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: relay\r\n")
            done = relay.upgrade()
            self.assertIsNone(relay.proc.poll(), "the old process left with a request unanswered")
            s.sendall(b"\r\n")
            head, body_ = read_response(s)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            self.assertEqual(body_, b"ok\n")
        self.assert_upgraded(done)

        # The new process stops in order on SIGTERM, answering what it is asked.
        with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: relay\r\n\r\n")
            read_response(s)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: relay\r\n")
            since = relay.mark()
            relay.signal(signal.SIGTERM)
            relay.wait_event("shutdown", since, lambda f: f["signal"] == "SIGTERM")
            s.sendall(b"\r\n")
            head, body_ = read_response(s)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            self.assertEqual(body_, b"ok\n")
        self.assertEqual(relay.reap(relay.pid), 0)
        self.assertEqual(relay.events("relay_stopped", since), [{"event": "relay_stopped", "status": "0"}])
        self.assertEqual(relay.events("upgrade_started", since), [])


class HomeRelayMode(unittest.TestCase):
    def test_sighup_ends_the_home_relay_as_closing_its_console_does(self):
        tmp = tempfile.mkdtemp(prefix="qv-lan-")
        self.addCleanup(shutil.rmtree, tmp, True)
        home = HomeRelay(os.path.join(tmp, "state")).start()
        self.addCleanup(home.stop)

        async def scenario():
            async with websockets.client.connect(
                    f"wss://127.0.0.1:{home.tls_port}/rooms", origin=ORIGIN, ssl=home.tls_client(),
                    ping_interval=None, open_timeout=TIMEOUT, close_timeout=2) as ws:
                await ws.send(json.dumps({"type": "capabilities"}))
                while True:
                    event = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
                    if event["type"] == "capabilities":
                        break
                home.relay.proc.send_signal(signal.SIGHUP)
                return home.relay.proc.wait(TIMEOUT)
        self.assertEqual(asyncio.run(scenario()), -signal.SIGHUP)
        self.assertNotIn("upgrade_started", home.relay.stderr)



if __name__ == "__main__":
    unittest.main()
