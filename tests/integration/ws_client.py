"""A small asyncio WebSocket client for the integration tests (Debian's python3-websockets).

    run(coro)                      run a coroutine with an overall two-minute bound
    connect(port, origin=ORIGIN)   open ws://127.0.0.1:PORT/rooms with that Origin
    send(ws, obj)                  send obj as one JSON text message
    next_event(ws, type_, where)   the next JSON event of that type meeting `where`;
                                   other messages (binary ones included) are skipped
"""
import asyncio
import json

import websockets.client

ORIGIN = "http://test.invalid"
TIMEOUT = 10


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


def connect(port, origin=ORIGIN):
    return websockets.client.connect(f"ws://127.0.0.1:{port}/rooms", origin=origin,
                                     ping_interval=None, max_size=None, open_timeout=TIMEOUT,
                                     close_timeout=2)


async def send(ws, obj):
    await ws.send(json.dumps(obj))


async def next_event(ws, type_, where=lambda e: True, timeout=TIMEOUT):
    async def wait():
        while True:
            message = await ws.recv()
            if isinstance(message, str):
                event = json.loads(message)
                if event.get("type") == type_ and where(event):
                    return event
    return await asyncio.wait_for(wait(), timeout)
