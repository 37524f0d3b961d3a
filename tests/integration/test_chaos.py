"""A reliable match under real socket faults: four browsers play through a
fault-injecting proxy that resets their connections at random moments (also in the
middle of a frame), closes them, delays and stalls them. Every browser reconnects,
takes its seat back with `resume`, asks for the frames it missed with `transport`
(replay) and goes on sending its own from where the relay says it stopped. At the
end every frame sent has reached every receiver exactly once, in order and byte for
byte as first sent, or the test names the first one missing.

Also covered: cuts in the lobby (the seat is kept and taken back), and one browser
that stays away longer than the match's 20 s reconnect window: it is removed, the
others learn their delivery horizon from `peer_left`, and its frames stop exactly
there for everybody.

CI runs 200 cuts (CHAOS_CUTS); the long run is `CHAOS_CUTS=10000`. CHAOS_RATE sets
faults per second (default 10), CHAOS_SEED the random seed (printed on failure).
"""
import asyncio
import json
import os
import random
import struct
import sys
import time
import unittest

import websockets.client
import websockets.exceptions

from chaos_proxy import FaultProxy
from relay import Relay
from ws_client import ORIGIN

ENGINE, DATA, MAP_HASH = "a" * 64, "b" * 64, "c" * 64
SETTINGS = {"map": "scm01ea", "mapHash": MAP_HASH, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}
EVERYONE = 0xFFFF
PLAYERS = 4
WINDOW = 32            # own frames in flight before waiting for the relay's word
FRAME_RATE = 30        # new frames per second per player while the faults go on
MATCH_WINDOW = 20      # the relay keeps a match seat this long (seconds)
# Only this error may come back: the relay tells a browser whose seat it has
# already marked lost (its receive side was too slow) that it no longer owns it.
EXPECTED_ERRORS = {"Connection no longer owns this player"}
CONNECTION_ERRORS = (OSError, asyncio.TimeoutError, EOFError,
                     websockets.exceptions.WebSocketException)


def frame(recipient, seq, ack, payload):
    return struct.pack(">BHII", 2, recipient, seq, ack) + payload


class Failure(Exception):
    pass


class Browser:
    """One player's page: its seat, its own numbered frames and what it received."""

    def __init__(self, match, index, rng):
        self.match = match
        self.index = index
        self.rng = rng
        self.proxy = None
        self.ws = None
        self.id = None
        self.token = None
        self.synced = False       # resumed and replay asked on the current connection
        self.stop_sending = False
        self.away_until = 0.0     # the test keeps this browser offline until then
        self.departed = False
        # own stream: frame s is own[s - 1] = (recipient, payload)
        self.own = []
        self.relay_has = 0        # highest own number the relay accepted
        self.next_send = 1
        self.progress_at = time.monotonic()
        self.rewind_probe = None
        self.probe = 100
        self.wait_until = 0.0
        # relay stream
        self.have = 0
        self.raw = []             # raw[n - 1]: frame number n as first received
        self.delivered = {}       # sender id -> [payload, ...] in stream order
        self.sender_numbers = {}  # sender id -> [number, ...]
        self.repeats = 0
        self.early = 0            # frames past a hole, dropped until the replay
        self.horizon = None       # from peer_left: (peer, deliveryHorizon)
        self.connects = 0
        self.errors = []
        self.lost_at = None       # when the current outage began

    # ---- connection --------------------------------------------------------

    async def open(self):
        ws = await websockets.client.connect(
            f"ws://127.0.0.1:{self.proxy.port}/rooms", origin=ORIGIN, ping_interval=None,
            max_size=None, open_timeout=10, close_timeout=1)
        self.connects += 1
        return ws

    async def send_json(self, obj):
        await self.ws.send(json.dumps(obj))

    async def event(self, type_, where=lambda e: True, timeout=10):
        async def wait():
            while True:
                message = await self.ws.recv()
                if isinstance(message, bytes):
                    self.on_frame(message)
                    continue
                event = json.loads(message)
                self.on_event(event)
                if event["type"] == type_ and where(event):
                    return event
                if event["type"] == "error" and type_ != "error":
                    return event
        return await asyncio.wait_for(wait(), timeout)

    async def resume(self):
        """On a new connection: the seat back, then the frames missed."""
        self.synced = False
        await self.send_json({"type": "resume", "room": self.match.room, "peer": self.id,
                              "token": self.token, **({"match_id": self.match.match_id}
                                                      if self.match.match_id else {})})
        answer = await self.event("resumed")
        if answer["type"] == "error":
            return answer["message"]
        if self.match.match_id:
            self.probe += 1
            probe = self.probe
            await self.send_json({"type": "transport", "received": self.have, "replay": True,
                                  "probe": probe})
            ack = await self.event("transport_ack", lambda e: e["probe"] == probe)
            if ack["type"] == "error":
                return ack["message"]
            # Everything after `sent` goes again, in order.
            self.relay_has = max(self.relay_has, ack["sent"])
            self.next_send = ack["sent"] + 1
            self.progress_at = time.monotonic()
        self.synced = True
        self.lost_at = None
        return None

    # ---- what arrives --------------------------------------------------------

    def on_frame(self, raw):
        kind, sender, number, ack = struct.unpack(">BHII", raw[:11])
        if kind != 2:
            raise Failure(f"player {self.id}: a frame of kind {kind}")
        if ack > self.relay_has:
            self.relay_has = ack
            self.progress_at = time.monotonic()
        if number <= self.have:
            self.repeats += 1
            if raw != self.raw[number - 1]:
                raise Failure(f"player {self.id}: frame {number} sent again differs from its first sending")
            return
        if number != self.have + 1:
            # Frames pumped to a resumed seat before its replay request was read;
            # the replay sends them again in order.
            self.early += 1
            return
        self.have = number
        self.raw.append(raw)
        self.delivered.setdefault(sender, []).append(raw[11:])
        self.sender_numbers.setdefault(sender, []).append(number)

    def on_event(self, event):
        kind = event["type"]
        if kind == "transport_ack":
            if event["sent"] > self.relay_has:
                self.relay_has = event["sent"]
                self.progress_at = time.monotonic()
            if self.rewind_probe is not None and event["probe"] == self.rewind_probe:
                self.rewind_probe = None
                self.next_send = min(self.next_send, event["sent"] + 1)
        elif kind == "transport_gap":
            self.next_send = min(self.next_send, event["expected"])
            if event["wait"]:
                self.match.waits += 1
                self.wait_until = time.monotonic() + 0.1 + 0.1 * self.rng.random()
        elif kind == "peer_left":
            self.horizon = (event["peer"], event["deliveryHorizon"])
        elif kind == "start":
            self.match.match_id = event["match"]
        elif kind == "error":
            self.errors.append(event["message"])

    # ---- the match -----------------------------------------------------------

    def make_frame(self):
        live = [b.id for b in self.match.browsers if b is not self and not b.departed]
        recipient = EVERYONE if not live or self.rng.random() < 0.6 else self.rng.choice(live)
        seq = len(self.own) + 1
        body = f"{self.id}>{recipient}#{seq}|".encode()
        payload = body + self.rng.randbytes(self.rng.randrange(1, 600))
        self.own.append((recipient, payload[:2048]))

    async def sender(self):
        """Sends own frames in order, at most WINDOW beyond what the relay confirmed;
        asks the relay where it stands when nothing moves, and keeps its own receive
        window open with `transport` when it has nothing to send."""
        last_made = time.monotonic()
        last_out = 0.0
        while True:
            now = time.monotonic()
            if not self.stop_sending and now - last_made >= 1 / FRAME_RATE:
                self.make_frame()
                last_made = now
            sent_one = False
            if now >= self.wait_until and self.next_send <= len(self.own) \
                    and self.next_send <= self.relay_has + WINDOW:
                recipient, payload = self.own[self.next_send - 1]
                await self.ws.send(frame(recipient, self.next_send, self.have, payload))
                self.next_send += 1
                sent_one = True
                last_out = now
            stuck = self.next_send > self.relay_has + 1 and now - self.progress_at > 0.4
            if (stuck and self.rewind_probe is None) or now - last_out > 0.1:
                self.probe += 1
                if stuck:
                    self.rewind_probe = self.probe
                    self.progress_at = now
                await self.send_json({"type": "transport", "received": self.have, "replay": False,
                                      "probe": self.probe})
                last_out = now
            if not sent_one:
                await asyncio.sleep(0.005)

    async def reader(self):
        while True:
            message = await self.ws.recv()
            if isinstance(message, bytes):
                self.on_frame(message)
            else:
                self.on_event(json.loads(message))

    async def play(self):
        """Until the match is over: play on the current connection; when it breaks,
        reconnect (after any time away the test asked for) and resume."""
        while not self.match.over and not self.departed:
            if self.ws is None:
                delay = self.away_until - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
                try:
                    self.ws = await self.open()
                    refused = await self.resume()
                except CONNECTION_ERRORS:
                    await self.drop()
                    continue
                if refused == "Player is no longer in this match" and self.match.departing is self:
                    self.errors.remove(refused)   # the answer this browser waited for
                    self.departed = True
                    await self.drop()
                    return
                if refused:
                    # A seat is only lost when its browser stayed away longer than the
                    # window; say how long, so a starved test machine shows as such.
                    away = time.monotonic() - self.lost_at if self.lost_at else 0.0
                    raise Failure(f"player {self.id}: resume refused after {away:.1f} s away: {refused}")
            tasks = [asyncio.ensure_future(self.reader())]
            if self.match.match_id:
                tasks.append(asyncio.ensure_future(self.sender()))
            tasks.append(asyncio.ensure_future(self.match.over_event.wait()))
            done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            for t in pending:
                t.cancel()
            for t in done:
                error = t.exception()
                if isinstance(error, Failure):
                    raise error
                if error is not None and not isinstance(error, CONNECTION_ERRORS):
                    raise error
            await self.drop()

    async def drop(self):
        self.synced = False
        if self.lost_at is None:
            self.lost_at = time.monotonic()
        if self.ws is not None:
            self.ws.transport.abort()
            self.ws = None


class ChaosMatch:
    def __init__(self, port, cuts, rate, seed):
        self.port = port
        self.cuts_wanted = cuts
        self.rate = rate
        self.rng = random.Random(seed)
        self.browsers = [Browser(self, i, random.Random(seed * 10 + i)) for i in range(PLAYERS)]
        self.room = None
        self.match_id = None
        self.over = False
        self.over_event = asyncio.Event()
        self.departing = None
        self.cuts = {"reset": 0, "close": 0, "mid-chunk": 0}
        self.lobby_cuts = 0
        self.slowdowns = {"delay": 0, "stall": 0}
        self.waits = 0
        self.departed_at = None

    def cut_count(self):
        return sum(self.cuts.values())

    # ---- faults ------------------------------------------------------------

    def cut(self, browser):
        link = browser.proxy.current
        if link is None or not browser.synced:
            return False
        kind = self.rng.choice(["reset", "reset", "close", "mid-chunk", "mid-chunk", "mid-chunk"])
        if kind == "reset":
            link.reset()
        elif kind == "close":
            link.close()
        else:
            link.cut_mid_chunk(self.rng.choice(["up", "down", "down"]))
        self.cuts[kind] += 1
        return True

    def slow_down(self, browser):
        link = browser.proxy.current
        if link is None:
            return
        direction = self.rng.choice(["up", "down"])
        if self.rng.random() < 0.5:
            link.delay(direction, self.rng.uniform(0.005, 0.08), self.rng.uniform(0.5, 3))
            self.slowdowns["delay"] += 1
        else:
            link.stall(direction, self.rng.uniform(0.2, 1.5))
            self.slowdowns["stall"] += 1

    # ---- phases --------------------------------------------------------------

    async def seat_everyone(self):
        for b in self.browsers:
            b.proxy = await FaultProxy(self.port, random.Random(self.rng.random())).start()
            b.ws = await b.open()
        host = self.browsers[0]
        await host.send_json({"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                              "data": DATA, "name": "Host", "settings": SETTINGS})
        joined = await host.event("joined")
        self.room = joined["room"]
        host.id, host.token = joined["peer"], joined["resumeToken"]
        for b in self.browsers[1:]:
            await b.send_json({"type": "join", "protocol": 1, "room": self.room, "game": "td",
                               "engine": ENGINE, "data": DATA, "name": f"Player{b.index}"})
            joined = await b.event("joined")
            b.id, b.token = joined["peer"], joined["resumeToken"]
        for b in self.browsers:
            b.synced = True

    async def lobby(self, cuts):
        """Cuts in the lobby, while the browsers negotiate and get ready; every one
        comes back, resumes its seat and gets ready again (a lost seat is not ready)."""
        async def get_ready(b):
            while True:
                try:
                    if b.ws is None:
                        b.ws = await b.open()
                        refused = await b.resume()
                        if refused:
                            raise Failure(f"lobby resume of player {b.id} refused: {refused}")
                    await b.send_json({"type": "transport", "received": 0, "replay": False, "probe": 1})
                    ack = await b.event("transport_ack")
                    if ack["type"] == "error":
                        raise Failure(f"lobby transport of player {b.id}: {ack['message']}")
                    await b.send_json({"type": "ready", "ready": True, "map_hash": MAP_HASH})
                    # Ready once the room says so, with everyone connected.
                    await b.event("room", lambda e: any(p["id"] == b.id and p["ready"] for p in e["players"]))
                    return
                except CONNECTION_ERRORS:
                    await b.drop()

        done = 0
        while done < cuts:
            victim = self.rng.choice(self.browsers)
            link = victim.proxy.current
            if link is None:
                victim.ws = await victim.open()
                refused = await victim.resume()
                if refused:
                    raise Failure(f"lobby resume of player {victim.id} refused: {refused}")
                continue
            # Some cuts land while the browser is mid-way through its commands.
            task = asyncio.ensure_future(get_ready(victim))
            await asyncio.sleep(self.rng.uniform(0, 0.01))
            if self.rng.random() < 0.5:
                link.reset()
                self.cuts["reset"] += 1
            else:
                link.cut_mid_chunk("down", fallback=0.05)
                self.cuts["mid-chunk"] += 1
            self.lobby_cuts += 1
            done += 1
            await victim.drop()
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
        for b in self.browsers:
            await get_ready(b)
        # The host starts; a straggler's `ready` may still be on its way, and then
        # the refusal only means: once more.
        host = self.browsers[0]
        for _ in range(20):
            await host.send_json({"type": "start"})
            start = await host.event("start")
            if start["type"] == "start":
                break
            for b in self.browsers:
                await get_ready(b)
        else:
            raise Failure("the match never started")
        for b in self.browsers[1:]:
            start = await b.event("start")
            if start["type"] != "start":
                raise Failure(f"player {b.id} did not see the start: {start}")
        if start["transport"] != 2:
            raise Failure(f"the match runs transport {start['transport']}, not the reliable one")
        # Refusals of the lobby's retries are no fault; from here on every error is.
        for b in self.browsers:
            b.errors.clear()

    async def chaos(self):
        """Faults until the wanted number of cuts is reached. Early on one browser is
        kept away past the match window; while its removal is due the others are
        left alone, so each of them hears `peer_left`."""
        plays = [asyncio.ensure_future(b.play()) for b in self.browsers]
        self.departing = self.browsers[-1]
        departure_cut = False
        reported = 0
        began = time.monotonic()
        try:
            while self.cut_count() < self.cuts_wanted or not departure_cut:
                await asyncio.sleep(self.rng.expovariate(self.rate))
                for p in plays:
                    if p.done() and p.exception():
                        raise p.exception()
                link = self.departing.proxy.current
                if not departure_cut and self.departing.synced and link and self.cut_count() >= 2:
                    self.departing.away_until = time.monotonic() + MATCH_WINDOW + 8
                    link.reset()
                    self.cuts["reset"] += 1
                    self.departed_at = time.monotonic()
                    departure_cut = True
                    continue
                if self.departed_at and MATCH_WINDOW - 1 < time.monotonic() - self.departed_at:
                    await self.await_peer_left(plays)
                if self.cut_count() >= reported + 1000:
                    reported = self.cut_count() // 1000 * 1000
                    print(f"chaos: {self.cut_count()} cuts after {time.monotonic() - began:.0f} s, frames sent "
                          f"{sum(len(b.own) for b in self.browsers)}", file=sys.stderr, flush=True)
                live = [b for b in self.browsers if b is not self.departing or not departure_cut]
                victim = self.rng.choice(live)
                if self.rng.random() < 0.8:
                    self.cut(victim)
                else:
                    self.slow_down(victim)
            if self.departed_at:
                await self.await_peer_left(plays)
            await self.drain(plays)
        finally:
            self.over = True
            self.over_event.set()
            for p in plays:
                p.cancel()
            await asyncio.gather(*plays, return_exceptions=True)

    async def await_peer_left(self, plays):
        others = [b for b in self.browsers if b is not self.departing]
        # The sweep removes the seat within one timer period (5 s) after the window.
        deadline = max(time.monotonic() + 5, self.departed_at + MATCH_WINDOW + 10)
        while not all(b.horizon for b in others):
            if time.monotonic() > deadline:
                missing = [b.id for b in others if not b.horizon]
                raise Failure(f"players {missing} never heard peer_left for player {self.departing.id}")
            for p in plays:
                if p.done() and p.exception():
                    raise p.exception()
            await asyncio.sleep(0.05)
        self.departed_at = None

    async def drain(self, plays):
        """No more faults and no new frames: wait until every own frame is accepted
        and every receiver holds everything meant for it."""
        for b in self.browsers:
            b.stop_sending = True
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for p in plays:
                if p.done() and p.exception():
                    raise p.exception()
            if self.first_missing() is None:
                return
            await asyncio.sleep(0.05)

    # ---- the verdict ---------------------------------------------------------

    def expected(self, sender, receiver):
        """What `receiver` must hold from `sender`, in order."""
        frames = [(recipient, payload) for recipient, payload in sender.own]
        if sender.departed:
            # Exactly the frames the relay accepted before it removed the sender:
            # each of them reaches somebody, so the highest number anybody holds.
            def last_number(b):
                held = b.delivered.get(sender.id)
                return int(held[-1].split(b"|", 1)[0].split(b"#")[1]) if held else 0
            frames = frames[:max(last_number(b) for b in self.browsers if b is not sender)]
        return [p for r, p in frames if r in (EVERYONE, receiver.id)]

    def first_missing(self):
        for sender in self.browsers:
            if not sender.departed and sender.relay_has < len(sender.own):
                return (f"player {sender.id}: the relay accepted {sender.relay_has} of its "
                        f"{len(sender.own)} frames")
            for receiver in self.browsers:
                if receiver is sender or receiver.departed:
                    continue
                want = self.expected(sender, receiver)
                got = receiver.delivered.get(sender.id, [])
                for i, payload in enumerate(want):
                    if i >= len(got) or got[i] != payload:
                        label = payload.split(b"|", 1)[0].decode()
                        return (f"player {receiver.id} lacks frame {label} of player {sender.id} "
                                f"(at place {i + 1} of {len(want)}; it holds {len(got)})")
                if len(got) > len(want):
                    label = got[len(want)].split(b"|", 1)[0].decode()
                    return f"player {receiver.id} got frame {label} of player {sender.id} that was not owed"
        return None

    def check_departure(self):
        gone = self.departing
        if not gone.departed:
            raise Failure(f"player {gone.id} was never removed")
        for b in self.browsers:
            if b is gone:
                continue
            peer, horizon = b.horizon
            if peer != gone.id:
                raise Failure(f"player {b.id}: peer_left names {peer}, not {gone.id}")
            numbers = b.sender_numbers.get(gone.id, [])
            if numbers and numbers[-1] > horizon:
                raise Failure(f"player {b.id}: frame {numbers[-1]} of the departed player is past "
                              f"the delivery horizon {horizon}")
            if b.have < horizon:
                raise Failure(f"player {b.id} holds {b.have} frames, fewer than its horizon {horizon}")


class ChaosTest(unittest.TestCase):
    def test_reliable_match_survives_cuts_delays_and_stalls(self):
        cuts = int(os.environ.get("CHAOS_CUTS", "200"))
        rate = float(os.environ.get("CHAOS_RATE", "10"))
        seed = int(os.environ.get("CHAOS_SEED", str(random.randrange(1 << 30))))
        began = time.monotonic()
        with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}) as relay:
            async def go():
                match = ChaosMatch(relay.port, cuts, rate, seed)
                try:
                    await match.seat_everyone()
                    await match.lobby(max(4, cuts // 50))
                    await match.chaos()
                finally:
                    for b in match.browsers:
                        await b.drop()
                        if b.proxy:
                            await b.proxy.stop()
                return match
            try:
                match = asyncio.run(asyncio.wait_for(go(), 300 + cuts * 0.5))
            except Failure as e:
                self.fail(f"{e} (CHAOS_SEED={seed})")
        missing = match.first_missing()
        self.assertIsNone(missing, f"{missing} (CHAOS_SEED={seed})")
        try:
            match.check_departure()
        except Failure as e:
            self.fail(f"{e} (CHAOS_SEED={seed})")
        errors = [(b.id, e) for b in match.browsers for e in b.errors if e not in EXPECTED_ERRORS]
        self.assertEqual(errors, [], f"CHAOS_SEED={seed}")
        self.assertGreaterEqual(match.cut_count(), cuts)
        self.assertGreater(match.cuts["mid-chunk"], 0)
        self.assertGreater(match.lobby_cuts, 0)

        frames = sum(len(b.own) for b in match.browsers)
        delivered = sum(len(v) for b in match.browsers for v in b.delivered.values())
        print(f"\nchaos: seed {seed}, {match.cut_count()} cuts ({match.lobby_cuts} in the lobby; "
              f"{match.cuts}), slow-downs {match.slowdowns}, reconnections "
              f"{sum(b.connects for b in match.browsers) - PLAYERS}, frames sent {frames}, "
              f"delivered {delivered}, sent again and identical {sum(b.repeats for b in match.browsers)}, "
              f"dropped past a hole before a replay {sum(b.early for b in match.browsers)}, "
              f"waits for a full receiver {match.waits}, cuts that fell inside a chunk "
              f"{sum(b.proxy.mid_chunk_cuts for b in match.browsers)}, "
              f"{time.monotonic() - began:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
