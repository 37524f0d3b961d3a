"""A bare asyncio WebSocket client for the benches that drive hundreds of browsers
from one Python process: the handshake and the relay's frames, nothing more, so one
process keeps up. Loopback only."""

import asyncio
import base64
import os
import struct


async def open_websocket(port, origin):
    """Connects to ws://127.0.0.1:PORT/rooms; (reader, writer) once the relay said 101."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET /rooms HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                  f"Origin: {origin}\r\n\r\n").encode())
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.split(b"\r\n", 1)[0].decode())
    return reader, writer


async def read_frame(reader):
    """The relay's next frame as (opcode, payload); the relay never masks nor splits."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    payload = await reader.readexactly(n) if n else b""
    return b0 & 0x0F, payload
