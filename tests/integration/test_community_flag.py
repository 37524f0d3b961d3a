"""Every start-up path leaves the community relay flag set: over a real WebSocket,
quick matchmaking and voice answer their fixed refusals and rooms never carry
voice, in public relay mode and in home relay mode. The TURN secret given in the
environment is never sent to a browser nor written to the console."""

import asyncio
import json
import shutil
import tempfile
import unittest

import websockets
import websockets.client

from lan_relay import HomeRelay
from relay import Relay

ORIGIN = "http://test.invalid"
ENGINE = "a" * 64
DATA = "b" * 64
MAP_HASH = "c" * 64
SETTINGS = {"map": "SCG01EA", "mapHash": MAP_HASH, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True, "voice": True}
SECRET = "turn-secret-that-stays-on-the-relay"
VOICE_ENV = {"QUORVANTIS_STUN_URLS": "stun:stun.test.invalid:3478",
             "QUORVANTIS_TURN_URLS": "turn:turn.test.invalid:3478",
             "QUORVANTIS_TURN_SECRET": SECRET}
QUICK_REFUSAL = "Quick matchmaking is unavailable on community relays"
VOICE_REFUSAL = "Voice is disabled on community relays"
TIMEOUT = 10


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


def quick_queue(visitor):
    return {"type": "quick_queue", "visitor": visitor, "name": "Alpha", "games": [
        {"game": "td", "engine": ENGINE, "data": DATA, "maps": [{"id": "SCG01EA", "hash": MAP_HASH}]},
        {"game": "ra", "engine": ENGINE, "data": DATA, "maps": [{"id": "SCM01EA", "hash": MAP_HASH}]}]}


class Browser:
    """One WebSocket client that keeps every event it receives."""

    def __init__(self, ws):
        self.ws = ws
        self.seen = []

    async def send(self, obj):
        await self.ws.send(json.dumps(obj))

    async def next(self, type_, where=lambda e: True):
        async def wait():
            while True:
                text = await self.ws.recv()
                event = json.loads(text)
                self.seen.append(text)
                if event.get("type") == type_ and where(event):
                    return event
        return await asyncio.wait_for(wait(), TIMEOUT)

    async def error(self):
        return (await self.next("error"))["message"]


async def community_scenario(test, connect):
    async with connect() as host_ws, connect() as guest_ws:
        host, guest = Browser(host_ws), Browser(guest_ws)

        await host.send({"type": "capabilities"})
        test.assertFalse((await host.next("capabilities"))["voice"])

        await host.send(quick_queue("0123456789abcdef0123456789ABCDEF"))
        test.assertEqual(await host.error(), QUICK_REFUSAL)
        await host.send({"type": "voice_config"})
        test.assertEqual(await host.error(), VOICE_REFUSAL)
        await host.send({"type": "voice", "to": 2, "signal": {"talking": True}})
        test.assertEqual(await host.error(), VOICE_REFUSAL)

        # A room asking for voice gets none.
        await host.send({"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                         "data": DATA, "name": "Host", "settings": SETTINGS})
        room = (await host.next("joined"))["room"]
        test.assertIs((await host.next("room"))["settings"]["voice"], False)
        await guest.send({"type": "join", "protocol": 1, "room": room, "game": "td",
                          "engine": ENGINE, "data": DATA, "name": "Guest"})
        test.assertEqual((await guest.next("joined"))["peer"], 2)

        # A running match changes nothing: the refusal comes before any seat check.
        for b in (host, guest):
            await b.send({"type": "ready", "ready": True, "map_hash": MAP_HASH})
        for b in (host, guest):
            await b.next("room", lambda e: len(e["players"]) == 2 and all(p["ready"] for p in e["players"]))
        await host.send({"type": "start"})
        for b in (host, guest):
            await b.next("start")
        await guest.send({"type": "voice_config"})
        test.assertEqual(await guest.error(), VOICE_REFUSAL)
        await guest.send({"type": "voice", "to": 1, "signal": {"talking": True}})
        test.assertEqual(await guest.error(), VOICE_REFUSAL)
        await guest.send(quick_queue("f" * 32))
        test.assertEqual(await guest.error(), QUICK_REFUSAL)

        # Everything queued for the host before the answer to its own question has
        # reached it by then: no signal of the guest's among it.
        await host.send({"type": "capabilities"})
        await host.next("capabilities")

        everything = "".join(host.seen + guest.seen)
        for word in ('"type":"voice"', '"voice_config"', '"iceServers"', '"quick_wait"', '"quick_error"', SECRET):
            test.assertNotIn(word, everything)


class PublicRelay(unittest.TestCase):
    def test_refusals_over_websocket(self):
        with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN, **VOICE_ENV}) as relay:
            def connect():
                return websockets.client.connect(f"ws://127.0.0.1:{relay.port}/rooms", origin=ORIGIN,
                                                 ping_interval=None, open_timeout=TIMEOUT, close_timeout=2)
            run(community_scenario(self, connect))
        self.assertNotIn(SECRET, relay.stdout + relay.stderr)


class HomeRelayMode(unittest.TestCase):
    def test_refusals_over_secure_websocket(self):
        tmp = tempfile.mkdtemp(prefix="qv-community-")
        try:
            with HomeRelay(tmp + "/state", env=VOICE_ENV) as home:
                def connect():
                    return websockets.client.connect(f"wss://127.0.0.1:{home.tls_port}/rooms", origin=ORIGIN,
                                                     ssl=home.tls_client(), ping_interval=None,
                                                     open_timeout=TIMEOUT, close_timeout=2)
                run(community_scenario(self, connect))
                home.stop()
            self.assertNotIn(SECRET, home.relay.stdout + home.relay.stderr)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
