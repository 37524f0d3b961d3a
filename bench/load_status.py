#!/usr/bin/python3
"""The lobby at capacity: 64 published rooms of 6 players, 120 single-player
visitors with 20-character missions, every connection registered, and an evening's
churn for 20 s: one visitor leaves and one arrives every 500 ms, one mission
changes every 200 ms. Run once with browsers that negotiate permessage-deflate and
once with browsers that do not; prints the bytes the relay wrote per second, the
status pushes each connection received per second and the relay's CPU.

Usage: QV_RELAY_BINARY=build/release/quorvantis-relay /usr/bin/python3 bench/load_status.py
       [--seconds 20] [--compression both|on|off]

Talks to loopback only and stops by itself.
"""

import argparse
import asyncio
import json
import os
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))

from relay import Relay  # noqa: E402

ORIGIN = "http://load.invalid"
ROOMS = 64
PLAYERS = 6
VISITORS = 120
ENGINE = "e" * 64
SETTINGS = {"map": "scm01ea", "mapHash": "c" * 64, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}


def proc_stats(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/io") as f:
        io = dict(line.split(": ") for line in f.read().splitlines())
    return cpu, int(io["wchar"])


class Browser:
    counter = 0

    def __init__(self):
        Browser.counter += 1
        self.visitor = f"{Browser.counter:032x}"
        self.ws = None
        self.statuses = 0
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


async def load(port, pid, compress, seconds):
    Browser.counter = 0
    everyone = []
    # The rooms: a host creates and publishes, five players join.
    for r in range(ROOMS):
        host = Browser()
        await host.open(port, compress)
        await host.send({"type": "presence", "visitor": host.visitor})
        await host.send({"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                         "data": "d" * 64, "name": f"Host{r}", "settings": SETTINGS})
        code = (await host.wait_event("created"))["room"]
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
    visitors = [await arrive_visitor(port, compress, n) for n in range(VISITORS)]
    await asyncio.sleep(2)  # the set-up's pushes settle

    for b in everyone + visitors:
        b.statuses = 0
    loop = asyncio.get_running_loop()
    cpu0, w0 = proc_stats(pid)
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
    cpu1, w1 = proc_stats(pid)
    steady = everyone  # connections present for the whole run
    pushes = sum(b.statuses for b in steady) / len(steady) / elapsed
    for b in everyone + visitors:
        await b.close()
    return len(everyone) + len(visitors), pushes, (w1 - w0) / elapsed, (cpu1 - cpu0) / elapsed


def run_once(compress, seconds):
    with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}) as relay:
        return asyncio.run(load(relay.port, relay.proc.pid, compress, seconds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--compression", choices=["both", "on", "off"], default="both")
    args = parser.parse_args()
    modes = {"both": [False, True], "on": [True], "off": [False]}[args.compression]
    for compress in modes:
        connections, pushes, written, cpu = run_once(compress, args.seconds)
        print(f"compression {'on ' if compress else 'off'}: {connections} connections, "
              f"relay wrote {written / 1e6:.2f} MB/s ({written * 8 / 1e6:.1f} Mbit/s), "
              f"{pushes:.2f} status pushes per connection per second, "
              f"relay CPU {100 * cpu:.1f}% of one core (during the churn)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
