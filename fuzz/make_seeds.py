#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the inputs the tests use: the control-message texts of the reader
tests, the requests of the HTTP tests, and the packet flows of the match tests,
put in each target's input format. Files are named by the SHA-1 of their bytes,
as libFuzzer names what it finds, so rerunning this adds nothing twice. Inputs the
fuzzers found (crashes that were fixed, interesting units) sit beside them.

    python3 fuzz/make_seeds.py            # all targets
    python3 fuzz/make_seeds.py http2_session
"""
import hashlib
import json
import os
import re
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def write(target, seeds):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    for seed in seeds:
        if isinstance(seed, str):
            seed = seed.encode()
        name = hashlib.sha1(seed).hexdigest()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(seed)
    print(f"{target}: {len(set(seeds))} seeds")


def raw_strings(*paths):
    """Every R"(...)" literal of the given test sources, unescaped as C++ reads it."""
    out = []
    for path in paths:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        out += re.findall(r'R"\((.*?)\)"', text, re.S)
    return out


# ---- control messages --------------------------------------------------------

ENGINE, DATA, MAP_HASH = "a" * 64, "b" * 64, "c" * 64
SETTINGS = {"map": "scm01ea", "mapHash": MAP_HASH, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}
ROOM = "0123456789abcdef0123456789abcdef"


def commands():
    """The commands the integration tests and the load generator send."""
    return [
        {"type": "create", "protocol": 1, "game": "td", "engine": ENGINE, "data": DATA,
         "name": "Alpha", "settings": SETTINGS},
        {"type": "join", "protocol": 1, "room": ROOM, "game": "td", "engine": ENGINE,
         "data": DATA, "name": "Bravo"},
        {"type": "transport", "received": 0, "replay": False, "probe": 1},
        {"type": "transport", "received": 10, "replay": True, "probe": 3},
        {"type": "ready", "ready": True, "map_hash": MAP_HASH},
        {"type": "start"},
        {"type": "resume", "room": ROOM, "peer": 2, "token": "d" * 32, "match_id": "e" * 32},
        {"type": "resume", "room": ROOM, "peer": 2, "token": "d" * 32},
        {"type": "presence", "visitor": "f" * 32},
        {"type": "activity", "game": "td", "mode": "mission", "mission": "scg01ea"},
        {"type": "chat", "text": "hello \u00e9\u4e16\U0001f600"},
        {"type": "mission_chat", "name": "Alpha", "text": "hi"},
        {"type": "voice", "to": 2, "signal": {"sdp": "v=0", "candidates": [1, 2.5, None, True]}},
        {"type": "quick_queue", "visitor": "f" * 32, "name": "Alpha",
         "games": [{"game": "td", "engine": ENGINE, "data": DATA, "maps": [
             {"map": "scm01ea", "mapHash": MAP_HASH, "players": 2}]}]},
        {"type": "publish", "public": True, "capacity": 4},
        {"type": "configure", "settings": SETTINGS},
        {"type": "player", "side": 1, "color": 2},
        {"type": "list", "protocol": 1, "game": "td", "engine": ENGINE, "data": DATA},
        {"type": "lookup", "room": ROOM},
        {"type": "rename", "name": "Charlie"},
        {"type": "leave"}, {"type": "end"}, {"type": "status"}, {"type": "capabilities"},
        {"type": "voice_config"},
    ]


def command_reader_seeds():
    seeds = raw_strings("tests/wire/read_command_test.cpp", "tests/wire/round_trip_test.cpp",
                        "tests/lobby/dispatch_test.cpp")
    seeds = [s for s in seeds if s.lstrip().startswith("{")]
    seeds += [json.dumps(c, separators=(",", ":")) for c in commands()]
    seeds += [json.dumps(c) for c in commands()[:3]]  # with blanks
    return seeds


# ---- HTTP/2 ------------------------------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA_F, HEADERS_F, PRIORITY_F, RST_F, SETTINGS_F, PING_F, GOAWAY_F, WINDOW_F, CONT_F = \
    0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack(fields):
    """Literal header fields without indexing, new names, no Huffman coding."""
    out = b""
    for name, value in fields:
        name, value = name.encode(), value.encode()
        out += b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
    return out


def request_headers(method, path, extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", "relay.test"), (":path", path),
            *extra]


def h2(*frames):
    return PREFACE + frame(SETTINGS_F, 0, 0) + b"".join(frames)


def http2_session_seeds():
    get = lambda sid, path, extra=(): frame(HEADERS_F, END_HEADERS | END_STREAM, sid,
                                            hpack(request_headers("GET", path, extra)))
    return [
        h2(get(1, "/health")),
        h2(frame(SETTINGS_F, ACK, 0), get(1, "/health?a=1&b=2", [("user-agent", "fuzz")])),
        h2(frame(HEADERS_F, END_HEADERS | END_STREAM, 1, hpack(request_headers("HEAD", "/health")))),
        h2(frame(HEADERS_F, END_HEADERS | END_STREAM, 1, hpack(request_headers("DELETE", "/health")))),
        h2(get(1, "/missing"), get(3, "/health")),
        h2(get(1, "/large")),
        h2(get(1, "/large"), frame(WINDOW_F, 0, 0, struct.pack(">I", 65535)),
           frame(WINDOW_F, 0, 1, struct.pack(">I", 65535))),
        h2(get(1, "/rooms", [("upgrade", "websocket")])),
        h2(frame(HEADERS_F, END_HEADERS, 1, hpack(request_headers("POST", "/echo"))),
           frame(DATA_F, END_STREAM, 1, b"0123456789")),
        h2(frame(HEADERS_F, END_HEADERS, 1, hpack(request_headers("POST", "/echo", [("content-length", "11")]))),
           frame(DATA_F, END_STREAM, 1, b"01234567890")),
        h2(frame(HEADERS_F, END_HEADERS, 1,
                 hpack(request_headers("POST", "/echo", [("content-length", "1000000")]))),
           frame(DATA_F, 0, 1, b"a" * 5000), frame(DATA_F, 0, 1, b"a" * 5000)),
        h2(get(1, "/health", [("x-fill", "a" * 5000)])),
        h2(frame(HEADERS_F, 0, 1, hpack(request_headers("GET", "/health")[:2])),
           frame(CONT_F, END_HEADERS | END_STREAM, 1, hpack(request_headers("GET", "/health")[2:]))),
        h2(get(1, "/health"), frame(RST_F, 0, 1, struct.pack(">I", 8))),
        h2(*[get(2 * i + 1, "/health") + frame(RST_F, 0, 2 * i + 1, struct.pack(">I", 8)) for i in range(20)]),
        h2(frame(PING_F, 0, 0, b"12345678"), frame(PRIORITY_F, 0, 1, struct.pack(">IB", 0, 15)),
           get(1, "/health"), frame(GOAWAY_F, 0, 0, struct.pack(">II", 1, 0))),
        h2(frame(SETTINGS_F, 0, 0, struct.pack(">HI", 4, 100) + struct.pack(">HI", 3, 10)), get(1, "/health")),
        h2(frame(DATA_F, 0, 1, b"no stream")),
        b"GET / HTTP/1.1\r\n\r\n",
        PREFACE,
    ]


# ---- packet handler scripts -------------------------------------------------
# Steps of fuzz/packet_handler.cpp: op, who, then the op's own bytes.
RAW, FRAME, DRAIN, TRANSPORT, FILL, RECONNECT, TIME, COMMAND = 0, 2, 5, 7, 8, 9, 10, 11


def who(reliable_room, index):
    return (index << 1) | (1 if reliable_room else 0)


def step_frame(index, to_slot=0, delta=0, payload=8, reliable_room=True):
    shape = (1 if reliable_room else 0) | (to_slot << 1) | ((delta + 2) << 4)
    return bytes([FRAME, who(reliable_room, index), shape, payload])


def step(op, index, *rest, reliable_room=True):
    return bytes([op, who(reliable_room, index), *rest])


def packet_handler_seeds():
    drain_all = b"".join(step(DRAIN, i) for i in range(4))
    seeds = []
    # Every player sends to everybody, frames are read, acknowledged and go on.
    seeds.append(b"".join(step_frame(i % 4) for i in range(12)) + drain_all +
                 b"".join(step_frame(i % 4) for i in range(8)) + drain_all)
    # Addressed frames, a duplicate, a gap, and an acknowledgement above what was sent.
    seeds.append(step_frame(0, 2) + step_frame(1, 1) + step_frame(0, 0, -1) + step_frame(2, 0, 2) +
                 bytes([FRAME, who(True, 3), 0xA1, 2, 8]) + drain_all)
    # A receiver drops out and resumes with replay; one stays away past the window.
    seeds.append(step_frame(0) + step_frame(1) + step(RECONNECT, 2, 0) + step_frame(0) + step_frame(3) +
                 step(DRAIN, 2) + step(RECONNECT, 3, 1) + step(TIME, 0, 100) + step_frame(0) + drain_all)
    # The receiver's queue fills: it is marked lost; transport commands, also replay.
    seeds.append(step(FILL, 1) + step_frame(0) + step_frame(2) + step(TRANSPORT, 0, 0) +
                 step(TRANSPORT, 1, 4) + step(TRANSPORT, 2, 1, 0, 0, 0, 64) + drain_all)
    # Sixty-five frames without acknowledgement, then one transport command.
    seeds.append(b"".join(step_frame(0, 2) for _ in range(65)) + step(DRAIN, 1) + step(TRANSPORT, 1, 0) +
                 step(DRAIN, 1))
    # Plain packets: broadcast, addressed, to oneself, in the wrong room, raw bytes.
    seeds.append(step_frame(0, 0, reliable_room=False) + step_frame(1, 1, reliable_room=False) +
                 step_frame(2, 3, reliable_room=False) + step_frame(0, 0, reliable_room=True)[:2] + b"\x20\x05" +
                 bytes([RAW, who(False, 0), 0, 3, 1, 0xFF, 0xFF]) +
                 bytes([RAW, who(True, 0), 0, 12, 2, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 7]) +
                 bytes([RAW, who(False, 3), 0, 4, 1, 0, 1, 9]))
    # A control message in the middle of the match.
    text = b'{"type":"chat","text":"gg"}'
    seeds.append(step_frame(0) + bytes([COMMAND, who(True, 1), len(text)]) + text + drain_all)
    text = b'{"type":"leave"}'
    seeds.append(step_frame(0) + bytes([COMMAND, who(True, 2), len(text)]) + text + step_frame(0, 3) + drain_all)
    return seeds


# ---- HTTP/1.1 ----------------------------------------------------------------

def http1_router_seeds():
    ws = ("GET /rooms HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: {v}\r\nOrigin: {o}\r\n\r\n")
    return [
        "GET /health HTTP/1.1\r\nHost: relay\r\n\r\n",
        "HEAD /healthz HTTP/1.1\r\nHost: relay\r\n\r\n",
        "GET /health?probe=1 HTTP/1.0\r\n\r\n",
        "GET /missing HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n",
        "POST /health HTTP/1.1\r\nHost: relay\r\nContent-Length: 5\r\n\r\nhello",
        "POST /healthz HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "PUT /health HTTP/1.1\r\nHost: relay\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
        "GET /health HTTP/1.1\r\nHost: relay\r\n\r\nGET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n"
        "HEAD /missing HTTP/1.1\r\nHost: relay\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: relay\r\nX-Fill: " + "a" * 17000 + "\r\n\r\n",
        "GET /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        ws.format(v=13, o="http://test.invalid"),
        ws.format(v=13, o="http://evil.invalid"),
        ws.format(v=8, o="http://test.invalid"),
        "GET /rooms HTTP/1.1\r\nHost: relay\r\n\r\n",
        "POST /rooms HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n",
        "garbage\r\n\r\n",
    ]


# ---- /control ----------------------------------------------------------------

def control_body_seeds():
    host = "http://127.0.0.1:8080\n0123456789abcdef0123456789abcdef\n"
    good = lambda body, flags=15, ctype="application/json": bytes([flags]) + (ctype + "\n" + host + body).encode()
    return [
        good('{"action":"start"}'), good('{"action":"stop"}'), good('{"action":"trust"}'),
        good('{"action":"firewall"}'), good('{"action":"Stop"}'), good('{"action":""}'),
        good('{"action":"start"}', flags=14), good('{"action":"start"}', flags=13),
        good('{"action":"start"}', flags=11), good('{"action":"start"}', flags=7),
        good('{"action":"start"}', ctype="text/plain"), good('{"action":"start"}', ctype="application/json; charset=utf-8"),
        good('{"action":'), good('["start"]'), good("{}"), good('{"action":1}'), good('{"action":"start","x":1}'),
        good('{"action":"start"}' + " " * 4100),
    ]


# ---- WebSocket frames and permessage-deflate ---------------------------------
# fuzz/websocket_frames.cpp reads a settings byte (bit 0: compression agreed, bits
# 1-3: client window - 8), a byte for the size of each read - 1, then the stream.

MASK = bytes([0x37, 0xFA, 0x21, 0x3D])


def client_frame(first, payload=b"", mask=True, length_bytes=0):
    """A browser's frame: header, mask key, masked payload (the frame-reader tests' helper)."""
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    n = len(payload)
    bit = 0x80 if mask else 0
    length_bytes = length_bytes or (1 if n < 126 else 2 if n <= 0xFFFF else 8)
    if length_bytes == 1:
        out = bytes([first, bit | n])
    elif length_bytes == 2:
        out = bytes([first, bit | 126]) + struct.pack(">H", n)
    else:
        out = bytes([first, bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return out + payload
    return out + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


def close_body(code, reason=b""):
    return struct.pack(">H", code) + reason


def deflated(data):
    """Raw deflate with a sync flush, the 00 00 FF FF left off, as browsers send."""
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    out = z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)
    return out[:-4]


def final_block(data):
    """Raw deflate ending in a final block, as some other senders do."""
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush(zlib.Z_FINISH)


def websocket_frames_seeds():
    big, too_big = b"a" * 16384, b"a" * 16385
    plain = [
        client_frame(0x81, "hi"), client_frame(0x82, b"\x01\x02"), client_frame(0x82, big),
        client_frame(0x82, too_big), client_frame(0x02, big) + client_frame(0x80, "a"),
        client_frame(0x01, "he") + client_frame(0x00, "l") + client_frame(0x80, "lo"),
        client_frame(0x02) + client_frame(0x00) + client_frame(0x80),
        client_frame(0x01, "a") + client_frame(0x89, "p") + client_frame(0x80, "b"),
        client_frame(0x8A, "x"), client_frame(0x81, "hi", mask=False), client_frame(0xC1, "hi"),
        client_frame(0x83, "hi"), client_frame(0x8B), client_frame(0x80, "hi"),
        client_frame(0x01, "a") + client_frame(0x81, "b"), client_frame(0x09), client_frame(0x89, "p" * 126),
        client_frame(0x82, "abc", length_bytes=2), client_frame(0x82, "abc", length_bytes=8),
        bytes([0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0]) + MASK,
        bytes([0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF]) + MASK,
        client_frame(0x81, b"\xC0\xAF"), client_frame(0x81, b"\xED\xA0\x80"), client_frame(0x81, b"\xE2\x82"),
        client_frame(0x01, b"\xE2\x82") + client_frame(0x80, b"\xAC"),
        client_frame(0x01, b"\xFF") + client_frame(0x80, "a"), client_frame(0x82, b"\xFF"),
        client_frame(0x88), client_frame(0x88, close_body(4001, b"bye")), client_frame(0x88, b"\x03"),
        client_frame(0x88, close_body(1005)), client_frame(0x88, close_body(999)),
        client_frame(0x88, close_body(5000)), client_frame(0x88, close_body(1000, b"\xFF")),
        client_frame(0x88, close_body(1014)), client_frame(0x88, close_body(1015)),
        client_frame(0x88, close_body(2999)),
        b"".join(client_frame(0x81, json.dumps(c, separators=(",", ":"))) for c in commands()[:6]),
        b"".join(client_frame(0x00 if i else 0x02, "x") for i in range(70)) + client_frame(0x80, "x"),
        client_frame(0x89, "ping") + client_frame(0x82, bytes(range(256)) * 8),
    ]
    command = b'{"type":"status"}'
    z = deflated(command)
    bomb = deflated(b" " * 100000)
    rfc_hello = bytes.fromhex("f348cdc9c90700" "00")
    compressed = [
        client_frame(0xC1, z), client_frame(0xC2, deflated(b"\x01\xFF\xFF packet")), client_frame(0x81, command),
        client_frame(0xC1, z) + client_frame(0xC1, deflated(b"b")),
        client_frame(0x41, z[:5]) + client_frame(0x89, "p") + client_frame(0x80, z[5:]),
        client_frame(0xC1, deflated(b" " * 16384)), client_frame(0xC1, bomb),
        client_frame(0x42, bomb[:10]) + client_frame(0x80, bomb[10:]),
        client_frame(0xC1, deflated(b"\xC0\xAF")), client_frame(0xC1, b"\xff\xff\xff\xff"),
        client_frame(0x41, z[:3]) + client_frame(0xC0, z[3:]), client_frame(0xC9), client_frame(0xA1, z),
        client_frame(0xC1, rfc_hello), client_frame(0xC1, rfc_hello[:-1]),
        client_frame(0xC1, final_block(command) + b"\x00"), client_frame(0xC1, final_block(command)),
        client_frame(0x41, final_block(command)) + client_frame(0x80, b"\x00"),
        client_frame(0xC1, final_block(command) + b"\x02"),
        client_frame(0xC1, final_block(command) + b"\x00\x00\x00\xff\xff"),
        client_frame(0xC1, deflated(b"") + b"\x00\x00\xff\xff" + b"\x03\x00"),
        b"".join(client_frame(0xC1, deflated(json.dumps(c, separators=(",", ":")).encode())) for c in commands()),
    ]
    seeds = []
    for stream in plain:
        seeds += [b"\x00\xff" + stream, b"\x00\x00" + stream]
    for stream in compressed:
        seeds += [bytes([1 | (7 << 1), 0xff]) + stream, bytes([1 | (7 << 1), 6]) + stream]
    seeds.append(bytes([1 | (2 << 1), 0xff]) + client_frame(0xC1, z))  # a 10-bit client window
    seeds.append(b"\x00\xff" + client_frame(0xC1, z))  # compressed but not agreed
    return seeds


def deflate_offer_seeds():
    return [
        "permessage-deflate; client_max_window_bits",
        "permessage-deflate",
        "PerMessage-Deflate ;client_max_window_bits = 12",
        "permessage-deflate; client_max_window_bits=9",
        'permessage-deflate; client_max_window_bits="15"',
        "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
        "permessage-deflate; server_max_window_bits=15",
        "permessage-deflate; server_max_window_bits; client_max_window_bits",
        "permessage-deflate; server_max_window_bits=10",
        "permessage-deflate; server_max_window_bits=10, permessage-deflate",
        "permessage-deflate; client_max_window_bits=7",
        "permessage-deflate; client_max_window_bits=16",
        "permessage-deflate; client_max_window_bits=010",
        "permessage-deflate; client_max_window_bits=x",
        "permessage-deflate; server_no_context_takeover=1",
        "permessage-deflate; client_no_context_takeover; client_no_context_takeover",
        "permessage-deflate; something_new",
        "x-webkit-deflate-frame",
        "x-webkit-deflate-frame, permessage-deflate",
        "",
        'permessage-deflate; client_max_window_bits="1,5", permessage-deflate; server_max_window_bits=15',
        "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
        "server_max_window_bits=15; client_max_window_bits=10",
    ]


TARGETS = {
    "command_reader": command_reader_seeds,
    "http2_session": http2_session_seeds,
    "packet_handler": packet_handler_seeds,
    "http1_router": http1_router_seeds,
    "control_body": control_body_seeds,
    "websocket_frames": websocket_frames_seeds,
    "deflate_offer": deflate_offer_seeds,
}

if __name__ == "__main__":
    for target in sys.argv[1:] or TARGETS:
        write(target, TARGETS[target]())
