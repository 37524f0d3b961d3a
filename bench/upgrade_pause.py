#!/usr/bin/python3
"""How long browsers wait while the relay is upgraded in place (SIGHUP).

512 WebSocket connections on one relay: 64 rooms of 6 players in reliable matches
(the relay's limits: 64 rooms, 6 players a room) and 128 registered visitors on top.
In every room two players (`--silent`, up to four) never acknowledge, so the relay
keeps every frame meant for them: their replay buffers fill to 512 frames, as full
as the rules allow (the next frame for them gets "wait"). The others send frames to
each other without pause, one every 20 ms each, and acknowledge. Then the relay is upgraded, a few
times. Printed for each upgrade: the largest gap between two consecutive frames at
any receiver around the hand-over (and, for comparison, the largest in a quiet
stretch before it), the relay's own `pause_ms`, and the time from SIGHUP to
`upgrade_complete` and to `upgrade_restored`. Afterwards the silent players
acknowledge and must receive all 512 frames they were owed, in order: the replay
buffers came across. Budget: the largest gap around a hand-over at most 100 ms.

Usage (a Release build; runs by hand, not in CTest, and stops by itself):
    /usr/bin/python3 bench/upgrade_pause.py --relay build/release/quorvantis-relay
    QV_RELAY_BINARY=build/release/quorvantis-relay /usr/bin/python3 bench/upgrade_pause.py
        [--upgrades 3] [--rooms 64] [--visitors 128] [--every-ms 20] [--silent 2]

The browsers are bare asyncio WebSocket clients (frames built and parsed here) so
that one Python process keeps up. The relay runs from a copy of the binary in a
temporary directory. Talks to loopback only.
"""

import argparse
import asyncio
import json
import os
import shutil
import signal
import statistics
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))

from raw_websocket import open_websocket, read_frame  # noqa: E402

ORIGIN = "http://load.invalid"
ENGINE, DATA, MAP_HASH = "a" * 64, "b" * 64, "c" * 64
SETTINGS = {"map": "scm01ea", "mapHash": MAP_HASH, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}
EVERYONE = 0xFFFF
REPLAY_CAPACITY = 512
BUDGET_MS = 100


def client_frame(opcode, payload):
    """A masked client frame; the all-zero mask leaves the payload as it is."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload


def reliable(recipient, seq, ack, payload):
    return client_frame(0x2, struct.pack(">BHII", 2, recipient, seq, ack) + payload)


class Browser:
    def __init__(self, name):
        self.name = name
        self.reader = self.writer = None
        self.events = []
        self.changed = asyncio.Event()
        self.id = None
        self.have = 0           # relay stream received in order
        self.next_send = 1
        self.arrivals = []      # loop time of every frame while measuring
        self.measuring = False
        self.problems = []
        self.closed = None
        self.gaps_waited = []

    async def open(self, port):
        self.reader, self.writer = await open_websocket(port, ORIGIN)
        self.task = asyncio.ensure_future(self.read_loop())

    def send_json(self, obj):
        self.writer.write(client_frame(0x1, json.dumps(obj).encode()))

    def acknowledge(self):
        self.send_json({"type": "transport", "received": self.have, "replay": False, "probe": 1})

    async def read_loop(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                opcode, payload = await read_frame(self.reader)
                if opcode == 0x2:
                    number = struct.unpack(">I", payload[3:7])[0]
                    if number != self.have + 1:
                        self.problems.append(f"{self.name}: frame {number} after {self.have}")
                    self.have = number
                    if self.measuring:
                        self.arrivals.append(loop.time())
                elif opcode == 0x1:
                    event = json.loads(payload)
                    if event["type"] == "transport_gap":
                        if event["wait"]:
                            self.gaps_waited.append(event["expected"])
                        else:
                            self.problems.append(f"{self.name}: {event}")
                    elif event["type"] == "error":
                        self.problems.append(f"{self.name}: {event}")
                    elif event["type"] != "transport_ack":
                        self.events.append(event)
                    self.changed.set()
                elif opcode == 0x9:
                    self.writer.write(client_frame(0xA, payload))
                elif opcode == 0x8:
                    self.closed = f"close frame {payload!r}"
                    return
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            if self.closed is None:
                self.closed = f"{type(e).__name__}: {e}"

    async def expect(self, type_, where=lambda e: True, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event["type"] == type_ and where(event):
                    del self.events[:i + 1]
                    return event
            self.changed.clear()
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                raise RuntimeError(f"{self.name}: no {type_} ({self.closed or 'timeout'}); problems {self.problems[:3]}")
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass


class Room:
    def __init__(self, index, silent):
        self.players = [Browser(f"room{index}.p{k}") for k in range(6)]
        self.active = self.players[:6 - silent]
        self.silent = self.players[6 - silent:]
        self.sending = False

    async def seat(self, port):
        for p in self.players:
            await p.open(port)
        host = self.players[0]
        host.send_json({"type": "create", "protocol": 1, "game": "td", "engine": ENGINE, "data": DATA,
                        "name": "Host", "settings": SETTINGS})
        joined = await host.expect("joined")
        host.id, code = joined["peer"], joined["room"]
        for k, p in enumerate(self.players[1:], 1):
            p.send_json({"type": "join", "protocol": 1, "room": code, "game": "td", "engine": ENGINE,
                         "data": DATA, "name": f"Player{k}"})
            p.id = (await p.expect("joined"))["peer"]
        for p in self.players:
            p.send_json({"type": "transport", "received": 0, "replay": False, "probe": 1})
            p.send_json({"type": "ready", "ready": True, "map_hash": MAP_HASH})
        await host.expect("room", lambda e: len(e["players"]) == 6 and all(q["ready"] for q in e["players"]))
        host.send_json({"type": "start"})
        for p in self.players:
            await p.expect("start")

    async def fill(self):
        """The host broadcasts until the silent players' buffers hold 512 frames each."""
        host = self.players[0]
        acks = asyncio.ensure_future(self.keep_acknowledging(self.active[1:]))
        try:
            for seq in range(1, REPLAY_CAPACITY + 2):
                host.writer.write(reliable(EVERYONE, seq, 0, struct.pack(">I", seq) + b"f" * 40))
                if seq % 16 == 0:
                    await host.writer.drain()
                    await asyncio.sleep(0.02)   # 800 a second, under the relay's 1024
            deadline = time.monotonic() + 60
            while REPLAY_CAPACITY + 1 not in host.gaps_waited:
                if time.monotonic() > deadline or host.closed:
                    raise RuntimeError(f"{host.name}: the silent players' buffers never filled")
                await asyncio.sleep(0.05)
            host.next_send = REPLAY_CAPACITY + 1
        finally:
            acks.cancel()

    async def keep_acknowledging(self, players):
        while True:
            for p in players:
                p.acknowledge()
            await asyncio.sleep(0.05)

    async def play(self, every):
        """Each active player sends one frame every `every` seconds, to the other
        active players in turn, and acknowledges four times a second."""
        tick = 0
        while self.sending:
            n = len(self.active)
            for k, p in enumerate(self.active):
                peer = self.active[(k + 1 + tick % (n - 1)) % n]
                p.writer.write(reliable(peer.id, p.next_send, p.have, struct.pack(">I", p.next_send) + b"p" * 60))
                p.next_send += 1
                if tick % max(1, int(0.25 / every)) == 0:
                    p.acknowledge()
            tick += 1
            await asyncio.sleep(every)


def largest_gap(players, start, end):
    worst = (0.0, None)
    for p in players:
        times = [t for t in p.arrivals if start <= t <= end]
        for a, b in zip(times, times[1:]):
            if b - a > worst[0]:
                worst = (b - a, p.name)
    return worst


def gap_percentile(players, start, end, q):
    """The q-th percentile of the gaps between consecutive frames at all receivers."""
    gaps = []
    for p in players:
        times = [t for t in p.arrivals if start <= t <= end]
        gaps += [b - a for a, b in zip(times, times[1:])]
    return statistics.quantiles(gaps, n=100)[q - 1] if len(gaps) > 1 else float("nan")


async def bench(relay, args):
    loop = asyncio.get_running_loop()
    rooms = [Room(i, args.silent) for i in range(args.rooms)]
    for start in range(0, len(rooms), 8):
        await asyncio.gather(*(r.seat(relay.port) for r in rooms[start:start + 8]))
    visitors = [Browser(f"visitor{i}") for i in range(args.visitors)]
    for v in visitors:
        await v.open(relay.port)
        v.send_json({"type": "presence", "visitor": f"{len(visitors) + 1:08x}{visitors.index(v):024x}"})
    for v in visitors:
        await v.expect("presence")
    connections = sum(len(r.players) for r in rooms) + len(visitors)
    began = time.monotonic()
    await asyncio.gather(*(r.fill() for r in rooms))
    print(f"{connections} connections, {args.rooms} reliable matches of 6; replay buffers of "
          f"{args.silent * args.rooms} silent players filled to {REPLAY_CAPACITY} frames in {time.monotonic() - began:.1f} s",
          flush=True)

    active = [p for r in rooms for p in r.active]
    for p in active:
        p.measuring = True
    for r in rooms:
        r.sending = True
    plays = [asyncio.ensure_future(r.play(args.every_ms / 1000)) for r in rooms]
    results = []
    try:
        await asyncio.sleep(2)
        for n in range(args.upgrades):
            quiet_from = loop.time()
            await asyncio.sleep(1)
            hup_at = loop.time()
            since = relay.hang_up()
            complete = await asyncio.to_thread(relay.wait_event, ("upgrade_complete", "upgrade_failed"), since)
            complete_at = loop.time()
            if complete["event"] == "upgrade_failed":
                raise RuntimeError(f"upgrade failed: {complete.get('reason')}")
            new_pid = int(complete["new_pid"])
            relay.pids.append(new_pid)
            await asyncio.to_thread(relay.wait_event, "upgrade_restored", since, lambda f: f.get("pid") == str(new_pid))
            restored_at = loop.time()
            old_pid, relay.pid = relay.pid, new_pid
            await asyncio.sleep(1)
            status = await asyncio.to_thread(relay.reap, old_pid)
            gap, where = largest_gap(active, hup_at - 0.5, restored_at + 0.5)
            quiet, _ = largest_gap(active, quiet_from, hup_at)
            p99 = gap_percentile(active, quiet_from, hup_at, 99)
            results.append(gap)
            print(f"upgrade {n + 1}: largest gap around the hand-over {gap * 1000:.1f} ms ({where}); "
                  f"in the quiet second before: largest {quiet * 1000:.1f} ms, 99th percentile {p99 * 1000:.1f} ms; "
                  f"relay pause_ms {complete.get('pause_ms')}; SIGHUP to upgrade_complete "
                  f"{(complete_at - hup_at) * 1000:.1f} ms, to upgrade_restored {(restored_at - hup_at) * 1000:.1f} ms; "
                  f"old process exit {status}", flush=True)
    finally:
        for r in rooms:
            r.sending = False
        await asyncio.gather(*plays, return_exceptions=True)

    # The silent players' frames came across: acknowledging, each gets all 512 in order.
    everyone = [p for r in rooms for p in r.players]
    silent = [p for r in rooms for p in r.silent]
    deadline = time.monotonic() + 60
    while any(p.have < REPLAY_CAPACITY for p in silent) and time.monotonic() < deadline:
        for p in silent:
            p.acknowledge()
        await asyncio.sleep(0.05)
    owed = sum(1 for p in silent if p.have != REPLAY_CAPACITY)
    problems = [x for p in everyone + visitors for x in p.problems]
    closed = [f"{p.name}: {p.closed}" for p in everyone + visitors if p.closed]
    print(f"silent players short of their {REPLAY_CAPACITY} frames: {owed}; problems {len(problems)} "
          f"{problems[:3]}; closed connections {len(closed)} {closed[:3]}")
    for p in everyone + visitors:
        p.writer.close()
    worst = max(results) if results else float("nan")
    ok = not owed and not problems and not closed and worst * 1000 <= BUDGET_MS
    print(f"largest pause {worst * 1000:.1f} ms, budget {BUDGET_MS} ms: {'PASS' if ok else 'FAIL'}")
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", default=os.environ.get("QV_RELAY_BINARY"))
    parser.add_argument("--upgrades", type=int, default=3)
    parser.add_argument("--rooms", type=int, default=64)
    parser.add_argument("--visitors", type=int, default=128)
    parser.add_argument("--every-ms", type=float, default=20)
    parser.add_argument("--silent", type=int, default=2, choices=range(0, 5),
                        help="players a room who never acknowledge, so their buffers fill (0-4)")
    args = parser.parse_args()
    if not args.relay:
        parser.error("give --relay or QV_RELAY_BINARY")
    os.environ["QV_RELAY_BINARY"] = os.path.abspath(args.relay)

    from upgrade_relay import UpgradableRelay, become_subreaper

    become_subreaper()
    directory = tempfile.mkdtemp(prefix="qv-upgrade-bench-")
    relay = UpgradableRelay(directory, origins=[ORIGIN]).start()
    try:
        ok = asyncio.run(bench(relay, args))
        relay.stop(signal.SIGTERM)
    finally:
        relay.kill_everything()
        shutil.rmtree(directory, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
