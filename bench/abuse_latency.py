#!/usr/bin/python3
"""Four abusive connections against a relay in a running match: does anyone else notice?

A match of 3 players sends 50 packets a second each while four other connections
flood the relay with what no limit used to count: Pings, empty continuation frames,
one message in endless empty fragments, and Pongs. The run prints the match
packets' latency (p50/p99/max) and the slowest `/health` answer, first without the
abusers and then with them, and how long each abuser lasted before the relay cut it.

Usage: QV_RELAY_BINARY=build/release/quorvantis-relay /usr/bin/python3 bench/abuse_latency.py [--seconds 10]

Talks to loopback only; every loop is bounded in time and stops by itself.
"""

import argparse
import asyncio
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))

from raw_websocket import open_websocket, read_frame  # noqa: E402
from relay import Relay  # noqa: E402

ORIGIN = "http://abuse.invalid"
HASH = "c" * 64


def frame(opcode, payload=b"", fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
    return head + b"\0\0\0\0" + payload  # an all-zero mask leaves the payload as it is


class Player:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.events = asyncio.Queue()
        self.latencies = []
        self.task = asyncio.ensure_future(self.pump())

    async def pump(self):
        try:
            while True:
                op, data = await read_frame(self.reader)
                if op == 1:
                    await self.events.put(json.loads(data))
                elif op == 2 and len(data) >= 11:
                    sent = struct.unpack(">d", data[3:11])[0]
                    self.latencies.append(time.perf_counter() - sent)
                elif op == 9:
                    self.writer.write(frame(0xA, data))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass

    def send(self, obj):
        self.writer.write(frame(1, json.dumps(obj).encode()))

    async def event(self, kind):
        while True:
            e = await asyncio.wait_for(self.events.get(), 10)
            if e["type"] == kind:
                return e


async def start_match(port):
    players = [Player(*await open_websocket(port, ORIGIN)) for _ in range(3)]
    common = {"protocol": 1, "game": "td", "engine": "a" * 64, "data": "b" * 64}
    players[0].send({"type": "create", **common, "name": "P1",
                     "settings": {"map": "scm01ea", "mapHash": HASH, "gameSpeed": 3, "credits": 5000,
                                  "units": 3, "bases": True, "crates": False, "tiberium": True}})
    room = (await players[0].event("joined"))["room"]
    for i, p in enumerate(players[1:], 2):
        p.send({"type": "join", **common, "room": room, "name": f"P{i}"})
        await p.event("joined")
    for p in players:
        p.send({"type": "ready", "ready": True, "map_hash": HASH})
    await asyncio.sleep(0.3)
    players[0].send({"type": "start"})
    for p in players:
        await p.event("start")
    return players


async def play(players, seconds):
    for p in players:
        p.latencies.clear()
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        for p in players:
            p.writer.write(frame(2, struct.pack(">BH", 1, 0xFFFF) + struct.pack(">d", time.perf_counter()) + b"x" * 80))
        await asyncio.sleep(0.02)
    await asyncio.sleep(0.2)
    all_lat = sorted(x for p in players for x in p.latencies)
    pick = lambda q: all_lat[min(len(all_lat) - 1, int(q * len(all_lat)))] * 1000
    return len(all_lat), pick(0.5), pick(0.99), all_lat[-1] * 1000


async def health_probe(port, seconds):
    worst = 0.0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t = time.perf_counter()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        await reader.read()
        writer.close()
        worst = max(worst, time.perf_counter() - t)
        await asyncio.sleep(0.1)
    return worst * 1000


async def abuser(port, kind, seconds):
    reader, writer = await open_websocket(port, ORIGIN)
    start = time.perf_counter()
    end = start + seconds
    burst = {
        "pings": frame(9, b"p") * 200,
        "pongs": frame(0xA, b"p") * 200,
        "empty continuations": frame(0, b"", fin=False) * 200,
    }.get(kind)
    try:
        if kind == "endless fragments":
            writer.write(frame(1, b"", fin=False))
            burst = frame(0, b"", fin=False) * 200
        while time.perf_counter() < end:
            writer.write(burst)
            await writer.drain()
            await asyncio.sleep(0)
            if reader.at_eof():
                break
        # Lasted until the relay's Close (or EOF) arrives.
        while time.perf_counter() < end:
            op, _ = await asyncio.wait_for(read_frame(reader), end - time.perf_counter())
            if op == 8:
                break
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.TimeoutError):
        pass
    lasted = time.perf_counter() - start
    writer.close()
    return kind, lasted


async def main(seconds):
    relay = Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}).start()
    try:
        port = relay.port
        players = await start_match(port)
        quiet = await asyncio.gather(play(players, seconds), health_probe(port, seconds))
        kinds = ["pings", "pongs", "empty continuations", "endless fragments"]
        loud = await asyncio.gather(play(players, seconds), health_probe(port, seconds),
                                    *(abuser(port, k, seconds) for k in kinds))
        for name, (match, health) in (("without abusers", quiet), ("with 4 abusers", (loud[0], loud[1]))):
            n, p50, p99, worst = match
            print(f"{name}: {n} match packets delivered, latency p50 {p50:.2f} ms, p99 {p99:.2f} ms, "
                  f"max {worst:.2f} ms; slowest /health {health:.1f} ms")
        for kind, lasted in loud[2:]:
            print(f"abuser sending {kind}: its socket closed after {lasted:.2f} s (the relay waits up to 1 s for a Close answer)")
        for p in players:
            p.task.cancel()
    finally:
        relay.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    asyncio.run(main(args.seconds))
