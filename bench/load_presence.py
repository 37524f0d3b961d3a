#!/usr/bin/python3
"""Load check of the connection loop: 512 browsers on one relay, each registering
presence and then sending `status` every second for 30 s (the site's heartbeat).
Every connection must stay open and every `status` must be answered, with no
`error` event. Prints the relay's CPU time and memory.

Usage: QV_RELAY_BINARY=build/release/quorvantis-relay /usr/bin/python3 bench/load_presence.py
       [--connections 512] [--seconds 30]

The browsers are bare asyncio WebSocket clients (frames built and parsed here),
so that one Python process can keep up with everything the relay sends them:
every arrival of a visitor pushes a `status` to every registered connection, some
130 000 events while 512 browsers register. Talks to loopback only and stops by
itself.
"""

import argparse
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))

from raw_websocket import open_websocket, read_frame  # noqa: E402
from relay import Relay  # noqa: E402

ORIGIN = "http://load.invalid"
# Client frames must be masked; an all-zero mask leaves the payload as it is.
STATUS_FRAME = bytes([0x81, 0x80 | 17]) + b"\0\0\0\0" + b'{"type":"status"}'


def text_frame(payload):
    assert len(payload) < 126
    return bytes([0x81, 0x80 | len(payload)]) + b"\0\0\0\0" + payload


def pong_frame(payload):
    return bytes([0x8A, 0x80 | len(payload)]) + b"\0\0\0\0" + payload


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
        self.visitor = f"{index:032x}".encode()
        self.sent = 0
        self.statuses = 0
        self.presence = asyncio.Event()
        self.errors = []
        self.closed = None
        self.reader = self.writer = None

    async def open(self, port):
        self.reader, self.writer = await open_websocket(port, ORIGIN)

    async def read_loop(self):
        try:
            while True:
                opcode, payload = await read_frame(self.reader)
                if opcode == 0x1:
                    if b'"type":"status"' in payload:
                        self.statuses += 1
                    elif b'"type":"presence"' in payload:
                        self.presence.set()
                    elif b'"type":"error"' in payload:
                        self.errors.append(payload.decode())
                elif opcode == 0x9:
                    self.writer.write(pong_frame(payload))
                elif opcode == 0x8:
                    self.closed = f"close frame {payload!r}"
                    return
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            if self.closed is None:
                self.closed = f"{type(e).__name__}: {e}"

    async def heartbeat(self, seconds, start_at):
        loop = asyncio.get_running_loop()
        for tick in range(seconds):
            await asyncio.sleep(max(0.0, start_at + tick - loop.time()))
            if self.closed:
                return
            self.writer.write(STATUS_FRAME)
            self.sent += 1


async def load(port, connections, seconds, arrival_gap):
    loop = asyncio.get_running_loop()
    browsers = [Browser(i) for i in range(connections)]
    for start in range(0, connections, 64):
        await asyncio.gather(*(b.open(port) for b in browsers[start:start + 64]))
    readers = [asyncio.create_task(b.read_loop()) for b in browsers]
    t0 = loop.time()
    # Browsers arrive over a few seconds, as pages of a site do; every arrival
    # pushes a status to everyone already registered.
    for b in browsers:
        b.writer.write(text_frame(b'{"type":"presence","visitor":"' + b.visitor + b'"}'))
        await asyncio.sleep(arrival_gap)
    await asyncio.wait_for(asyncio.gather(*(b.presence.wait() for b in browsers)), 60)
    registered = loop.time() - t0
    # Spread the heartbeats over the second, as independent browsers would be.
    start_at = loop.time() + 1
    await asyncio.gather(*(b.heartbeat(seconds, start_at + (i % 100) / 100)
                           for i, b in enumerate(browsers)))
    # The last answers, bounded.
    deadline = loop.time() + 5
    while loop.time() < deadline and any(b.statuses < b.sent and not b.closed for b in browsers):
        await asyncio.sleep(0.05)
    for b in browsers:
        b.writer.close()
    for r in readers:
        r.cancel()
    await asyncio.gather(*readers, return_exceptions=True)
    return browsers, registered


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=512)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--arrival-ms", type=float, default=10,
                        help="time between two browsers registering")
    args = parser.parse_args()

    with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}) as relay:
        pid = relay.proc.pid
        cpu0, _ = proc_stats(pid)
        wall0 = time.monotonic()
        browsers, registered = asyncio.run(load(relay.port, args.connections, args.seconds,
                                                    args.arrival_ms / 1000))
        wall = time.monotonic() - wall0
        cpu1, mem = proc_stats(pid)

    sent = sum(b.sent for b in browsers)
    statuses = sum(b.statuses for b in browsers)
    errors = [e for b in browsers for e in b.errors]
    dropped = [b.closed for b in browsers if b.closed]
    short = sum(1 for b in browsers if b.statuses < b.sent)
    print(f"connections {args.connections} registering {args.arrival_ms:g} ms apart, "
          f"{args.seconds} s of status every second; all registered in {registered:.2f} s")
    # Status events include the pushes that follow every change of the visitor set,
    # so there are more than were asked for.
    print(f"status sent {sent}, status events received {statuses}, connections short of "
          f"answers {short}, error events {len(errors)}, dropped connections {len(dropped)}")
    print(f"relay CPU {cpu1 - cpu0:.2f} s over {wall:.1f} s wall "
          f"({100 * (cpu1 - cpu0) / wall:.1f}% of one core); "
          f"memory RSS {mem.get('VmRSS')}, peak {mem.get('VmHWM')}, threads {mem.get('Threads')}")
    if errors:
        print("first errors:", errors[:5])
    if dropped:
        print("first drops:", dropped[:5])
    ok = not errors and not dropped and not short and sent == args.connections * args.seconds
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
