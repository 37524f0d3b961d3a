"""Activity reports, the pushed status summary and mission chat against the running
relay, with three real WebSocket clients over loopback."""

import asyncio
import json
import unittest

import websockets.client

from relay import Relay

ORIGIN = "http://test.invalid"
TIMEOUT = 10
VISITORS = ["0123456789abcdef0123456789abcdef",
            "FEDCBA9876543210FEDCBA9876543210",
            "00000000000000000000000000000003"]


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


def connect(port):
    return websockets.client.connect(f"ws://127.0.0.1:{port}/rooms", origin=ORIGIN,
                                     ping_interval=None, open_timeout=TIMEOUT, close_timeout=2)


async def send(ws, obj):
    await ws.send(json.dumps(obj))


async def events_until(ws, type_, where=lambda e: True, timeout=TIMEOUT):
    """Every event up to and including the first `type_` event satisfying `where`."""
    seen = []

    async def wait():
        while True:
            event = json.loads(await ws.recv())
            seen.append(event)
            if event.get("type") == type_ and where(event):
                return seen
    return await asyncio.wait_for(wait(), timeout)


async def next_event(ws, type_, where=lambda e: True):
    return (await events_until(ws, type_, where))[-1]


def single_player_td(event):
    return event["games"]["td"]["singlePlayer"] == 1


class ActivityAndMissionChat(unittest.TestCase):
    def test_status_push_and_mission_chat(self):
        with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}) as relay:
            run(self.scenario(relay.port))

    async def scenario(self, port):
        async with connect(port) as a, connect(port) as b, connect(port) as c:
            clients = [a, b, c]
            for ws, visitor in zip(clients, VISITORS):
                await send(ws, {"type": "presence", "visitor": visitor})
                await next_event(ws, "presence")

            # Before registering: nothing is recorded.
            async with connect(port) as stranger:
                await send(stranger, {"type": "activity", "mode": "launcher"})
                error = await next_event(stranger, "error")
                self.assertEqual(error["message"], "Register presence first")

            # One browser starts a mission: every registered browser is told.
            await send(a, {"type": "activity", "mode": "singleplayer", "game": "td",
                           "mission": "scg01ea.ini"})
            for ws in clients:
                status = await next_event(ws, "status", single_player_td)
                self.assertEqual(status["online"], 3)
                self.assertEqual(status["choosingGame"], 2)
                self.assertEqual(status["alertSubscribers"], 0)
                games = status["currentGames"]
                self.assertEqual(len(games), 1)
                self.assertEqual(games[0]["phase"], "singleplayer")
                self.assertEqual(games[0]["map"], "scg01ea.ini")
                self.assertRegex(games[0]["id"], r"^[0-9a-f]{10}$")
                self.assertNotIn(VISITORS[0], json.dumps(status))

            # The same mission under another spelling; the third plays another game.
            await send(b, {"type": "activity", "mode": "singleplayer", "game": "td",
                           "mission": "SCG01EA"})
            await send(c, {"type": "activity", "mode": "singleplayer", "game": "ra",
                           "mission": "scg01ea"})
            for ws in clients:
                await next_event(ws, "status", lambda e: e["choosingGame"] == 0)

            await send(a, {"type": "mission_chat", "name": "Nod", "text": "  anyone here? "})
            for ws in (a, b):
                chat = await next_event(ws, "mission_chat")
                self.assertEqual(chat, {"type": "mission_chat", "game": "td", "mission": "SCG01EA",
                                        "name": "Nod", "text": "anyone here?"})
            await send(b, {"type": "mission_chat", "name": "GDI", "text": "right here"})
            chat = await next_event(a, "mission_chat")
            self.assertEqual((chat["name"], chat["text"]), ("GDI", "right here"))

            # The other game heard nothing: its queue holds no mission chat ahead of
            # the reply to this status request.
            await send(c, {"type": "status"})
            seen = await events_until(c, "status", lambda e: e["online"] == 3)
            self.assertNotIn("mission_chat", [e["type"] for e in seen])

            # A second message sent right behind the first is refused.
            await send(c, {"type": "mission_chat", "name": "Allies", "text": "one"})
            await send(c, {"type": "mission_chat", "name": "Allies", "text": "two"})
            self.assertEqual((await next_event(c, "mission_chat"))["text"], "one")
            self.assertEqual((await next_event(c, "error"))["message"],
                             "Please wait a moment before sending another message")


if __name__ == "__main__":
    unittest.main()
