#!/usr/bin/python3
"""Load check of the connection loop: 512 browsers on one relay, each registering
presence and then sending `status` every second for 30 s (the site's heartbeat).
Every connection must stay open and every `status` must be answered, with no
`error` event. Prints the relay's CPU time and memory.

Usage: QV_RELAY_BINARY=build/release/quorvantis-relay /usr/bin/python3 bench/load_presence.py
       [--connections 512] [--seconds 30]

Talks to loopback only and stops by itself.
"""

import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))

import websockets.client  # noqa: E402
import websockets.exceptions  # noqa: E402

from relay import Relay  # noqa: E402

ORIGIN = "http://load.invalid"


def proc_stats(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks  # utime + stime
    mem = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                mem[key] = value.strip()
    return cpu, mem


class Browser:
    def __init__(self, index):
        self.visitor = f"{index:032x}"
        self.sent = 0
        self.answered = 0
        self.errors = []
        self.closed = None

    async def run(self, port, seconds, start_at):
        try:
            async with websockets.client.connect(
                    f"ws://127.0.0.1:{port}/rooms", origin=ORIGIN, ping_interval=None,
                    open_timeout=30, close_timeout=5) as ws:
                await ws.send(json.dumps({"type": "presence", "visitor": self.visitor}))
                reader = asyncio.create_task(self._read(ws))
                loop = asyncio.get_running_loop()
                await asyncio.sleep(max(0.0, start_at - loop.time()))
                for tick in range(seconds):
                    await ws.send('{"type":"status"}')
                    self.sent += 1
                    await asyncio.sleep(max(0.0, start_at + tick + 1 - loop.time()))
                # Give the last answers a moment to arrive, bounded.
                deadline = loop.time() + 5
                while self.answered < self.sent and loop.time() < deadline and not reader.done():
                    await asyncio.sleep(0.05)
                reader.cancel()
        except websockets.exceptions.ConnectionClosed as e:
            self.closed = f"closed: {e}"
        except Exception as e:  # noqa: BLE001 - report every failure, do not stop the others
            self.closed = f"{type(e).__name__}: {e}"

    async def _read(self, ws):
        try:
            async for message in ws:
                event = json.loads(message)
                if event["type"] == "status":
                    self.answered += 1
                elif event["type"] == "error":
                    self.errors.append(event["message"])
        except websockets.exceptions.ConnectionClosed as e:
            self.closed = f"closed: {e}"


async def load(port, connections, seconds):
    loop = asyncio.get_running_loop()
    browsers = [Browser(i) for i in range(connections)]
    start_at = loop.time() + 5  # every connection opens first, then the clock starts
    await asyncio.gather(*(b.run(port, seconds, start_at + (i % 100) / 100)
                           for i, b in enumerate(browsers)))
    return browsers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=512)
    parser.add_argument("--seconds", type=int, default=30)
    args = parser.parse_args()

    with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}) as relay:
        pid = relay.proc.pid
        cpu0, _ = proc_stats(pid)
        wall0 = time.monotonic()
        browsers = asyncio.run(load(relay.port, args.connections, args.seconds))
        wall = time.monotonic() - wall0
        cpu1, mem = proc_stats(pid)

    sent = sum(b.sent for b in browsers)
    answered = sum(b.answered for b in browsers)
    errors = [e for b in browsers for e in b.errors]
    dropped = [b.closed for b in browsers if b.closed]
    print(f"connections {args.connections}, {args.seconds} s of status every second")
    # Status events include the pushes that follow every change of the visitor set
    # (512 arrivals push to everyone registered), so there are more than were asked.
    print(f"status sent {sent}, status events received {answered}, error events {len(errors)}, "
          f"dropped connections {len(dropped)}")
    print(f"relay CPU {cpu1 - cpu0:.2f} s over {wall:.1f} s wall "
          f"({100 * (cpu1 - cpu0) / wall:.1f}% of one core); "
          f"memory RSS {mem.get('VmRSS')}, peak {mem.get('VmHWM')}, threads {mem.get('Threads')}")
    if errors:
        print("first errors:", errors[:5])
    if dropped:
        print("first drops:", dropped[:5])
    ok = not errors and not dropped and answered >= sent and sent == args.connections * args.seconds
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
