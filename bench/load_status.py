#!/usr/bin/python3
"""The lobby at capacity: 64 published rooms of 6 players with battle codes, 120
single-player visitors with 20-character missions, every connection registered, and
an evening's churn for 20 s: one visitor leaves and one arrives every 500 ms, one
mission changes every 200 ms. Run once with browsers that negotiate
permessage-deflate and once with browsers that do not; prints the WebSocket bytes
the relay wrote per second (its own counter, read from its metrics listener), the
status pushes each connection received per second, the relay's CPU during the churn
and its resident memory with the 384 room players connected and with everyone.

Usage: QV_RELAY_BINARY=build/release/quorvantis-relay /usr/bin/python3 bench/load_status.py
       [--seconds 20] [--compression both|on|off]

Talks to loopback only and stops by itself.
"""

import argparse
import asyncio
import json
import os
import sys
import re
import time
import zlib

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))

from relay import Relay, free_port, http_request  # noqa: E402

ORIGIN = "http://load.invalid"
ROOMS = 64
PLAYERS = 6
VISITORS = 120
ENGINE = "e" * 64


def settings(room):
    return {"map": "SCM90000EA", "mapHash": "c" * 64, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True,
            "battleCode": {"version": 1, "game": "td", "code": f"Evening battle {room:02d}",
                           "minPlayers": 2, "kit": f"{room:064x}"}}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        kb = int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))
    return kb / 1024


def bytes_written(metrics_port):
    # Socket writes are sendmsg calls, which /proc/PID/io does not count; the relay
    # counts the WebSocket bytes it writes.
    body = http_request(metrics_port, "GET", "/metrics").body.decode()
    return float(re.search(r"^quorvantis_relay_websocket_bytes_sent_total (\S+)$", body, re.M).group(1))


class Browser:
    counter = 0

    def __init__(self):
        Browser.counter += 1
        self.visitor = f"{Browser.counter:032x}"
        self.ws = None
        self.statuses = 0
        self.last_status = ""
        self.events = []
        self.reader = None

    async def open(self, port, compress):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{port}/rooms", origin=ORIGIN,
                                           compression="deflate" if compress else None,
                                           max_size=None, ping_interval=None)
        self.reader = asyncio.create_task(self.read_loop())

    async def read_loop(self):
        try:
            async for m in self.ws:
                if isinstance(m, str):
                    if m.startswith('{"alertSubscribers"') or '"type":"status"' in m:
                        self.statuses += 1
                        self.last_status = m
                    else:
                        self.events.append(json.loads(m))
        except websockets.ConnectionClosed:
            pass

    async def send(self, obj):
        await self.ws.send(json.dumps(obj))

    async def wait_event(self, kind, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in self.events:
                if e.get("type") == kind:
                    self.events.remove(e)
                    return e
                if e.get("type") == "error":
                    raise RuntimeError(e)
            await asyncio.sleep(0.01)
        raise TimeoutError(kind)

    async def close(self):
        await self.ws.close()
        self.reader.cancel()


def mission(n):
    return f"mission-{n:012d}"  # 20 characters


async def arrive_visitor(port, compress, n):
    b = Browser()
    await b.open(port, compress)
    await b.send({"type": "presence", "visitor": b.visitor})
    await b.send({"type": "activity", "mode": "singleplayer", "game": "td", "mission": mission(n)})
    return b


async def load(port, pid, metrics_port, compress, seconds):
    Browser.counter = 0
    everyone = []
    # The rooms: a host creates and publishes, five players join.
    for r in range(ROOMS):
        host = Browser()
        await host.open(port, compress)
        await host.send({"type": "presence", "visitor": host.visitor})
        await host.send({"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                         "data": "d" * 64, "name": f"Host{r}", "settings": settings(r)})
        code = (await host.wait_event("joined"))["room"]
        await host.send({"type": "publish", "public": True, "capacity": PLAYERS})
        everyone.append(host)
        for p in range(PLAYERS - 1):
            b = Browser()
            await b.open(port, compress)
            await b.send({"type": "presence", "visitor": b.visitor})
            await b.send({"type": "join", "protocol": 1, "room": code, "game": "td", "engine": ENGINE,
                          "data": "d" * 64, "name": f"P{r}x{p}"})
            await b.send({"type": "activity", "mode": "multiplayer", "game": "td"})
            everyone.append(b)
    await asyncio.sleep(2)  # the set-up's pushes settle
    rss_rooms = rss_mb(pid)
    visitors = [await arrive_visitor(port, compress, n) for n in range(VISITORS)]
    await asyncio.sleep(2)

    for b in everyone + visitors:
        b.statuses = 0
    loop = asyncio.get_running_loop()
    cpu0, w0 = cpu_seconds(pid), bytes_written(metrics_port)
    start = loop.time()
    step = 0
    next_id = VISITORS
    # 100 ms steps: a mission change every 2nd, an arrival and a departure every 5th.
    while loop.time() - start < seconds:
        step += 1
        await asyncio.sleep(max(0.0, start + step * 0.1 - loop.time()))
        if step % 2 == 0:
            v = visitors[(step // 2) % len(visitors)]
            await v.send({"type": "activity", "mode": "singleplayer", "game": "td",
                          "mission": mission(next_id + step)})
        if step % 5 == 0:
            gone = visitors.pop(0)
            await gone.close()
            visitors.append(await arrive_visitor(port, compress, next_id))
            next_id += 1
    elapsed = loop.time() - start
    cpu1, w1 = cpu_seconds(pid), bytes_written(metrics_port)
    rss_all = rss_mb(pid)
    steady = everyone  # connections present for the whole run
    pushes = sum(b.statuses for b in steady) / len(steady) / elapsed
    summary = everyone[0].last_status.encode()
    for b in everyone + visitors:
        await b.close()
    return {"connections": len(everyone) + len(visitors), "pushes": pushes, "written": (w1 - w0) / elapsed,
            "cpu": (cpu1 - cpu0) / elapsed, "rss_rooms": rss_rooms, "rss_all": rss_all,
            "summary": len(summary), "deflated": len(zlib.compress(summary, 6, -15)) if summary else 0}


def run_once(compress, seconds):
    metrics_port = free_port()
    with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_METRICS_BIND": f"127.0.0.1:{metrics_port}"}) as relay:
        return asyncio.run(load(relay.port, relay.proc.pid, metrics_port, compress, seconds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--compression", choices=["both", "on", "off"], default="both")
    args = parser.parse_args()
    modes = {"both": [False, True], "on": [True], "off": [False]}[args.compression]
    for compress in modes:
        r = run_once(compress, args.seconds)
        print(f"compression {'on ' if compress else 'off'}: {r['connections']} connections, "
              f"status summary {r['summary']} bytes ({r['deflated']} deflated), "
              f"relay wrote {r['written'] / 1e6:.2f} MB/s ({r['written'] * 8 / 1e6:.1f} Mbit/s), "
              f"{r['pushes']:.2f} status pushes per connection per second, "
              f"relay CPU {100 * r['cpu']:.1f}% of one core (during the churn), "
              f"RSS {r['rss_rooms']:.1f} MB with the 384 room players, {r['rss_all']:.1f} MB with everyone",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
