"""Per-address limits against the running relay: connections per client address,
with and without a trusted proxy, which header of the proxy names the client, the
wider caps per IPv6 /48 (IPv6 clients named by the trusted proxy's header, since
the tests reach the relay over loopback only), and rooms per address."""

import asyncio
import unittest

import websockets.client
import websockets.exceptions

from relay import Relay, run as run_binary
from ws_client import ORIGIN, TIMEOUT, run, send

ENGINE = "a" * 64
DATA = "b" * 64
SETTINGS = {"map": "scm01ea", "mapHash": "c" * 64, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}


def header_list(sent):
    """None: no header; a text: that X-Forwarded-For; else (name, value) pairs as they are."""
    if sent is None:
        return None
    if isinstance(sent, str):
        return [("X-Forwarded-For", sent)]
    return list(sent)


def open_ws(port, sent=None):
    return websockets.client.connect(f"ws://127.0.0.1:{port}/rooms", origin=ORIGIN,
                                     extra_headers=header_list(sent), ping_interval=None,
                                     open_timeout=TIMEOUT, close_timeout=2)


async def status_of(port, sent=None):
    """101 when the upgrade succeeds (the connection is then closed), else the status."""
    try:
        async with open_ws(port, sent):
            return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


async def create_room(ws, name):
    """The answer to a create: the "joined" or "error" text."""
    await send(ws, {"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                    "data": DATA, "name": name, "settings": SETTINGS})
    while True:
        message = await asyncio.wait_for(ws.recv(), TIMEOUT)
        if isinstance(message, str) and ('"joined"' in message or '"error"' in message):
            return message


def holding(env, held, probes):
    """Opens `held` connections (what each sends: see header_list), then the status of
    each probe, with the relay started with `env` and a cap of 3 per address."""
    async def go(port):
        open_ = []
        try:
            for sent in held:
                open_.append(await open_ws(port, sent))
            return [await status_of(port, sent) for sent in probes]
        finally:
            await asyncio.gather(*(ws.close() for ws in open_), return_exceptions=True)
    with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS": "3",
                    **env}) as relay:
        return run(go(relay.port))


class ConnectionsPerAddressTest(unittest.TestCase):
    CAP = "3"

    def holding(self, env, held, probes):
        return holding(env, held, probes)

    def test_cap_by_address_with_and_without_a_trusted_proxy(self):
        cases = [
            # (what, environment, connections held, probes, statuses of the probes)
            ("no proxy listed: loopback is not counted", {}, [None] * 4, [None], [101]),
            ("no proxy listed: headers of loopback change nothing", {}, ["198.51.100.1"] * 4, ["198.51.100.1"],
             [101]),
            ("listed proxy: the reported client is counted", {"QUORVANTIS_TRUSTED_PROXIES": "127.0.0.1"},
             ["198.51.100.1"] * 3, ["198.51.100.1", "198.51.100.2", "203.0.113.5, 198.51.100.1"],
             [503, 101, 503]),
            ("loopback that is not the listed proxy is counted as itself",
             {"QUORVANTIS_TRUSTED_PROXIES": "10.0.0.1"}, ["198.51.100.1", "198.51.100.2", "198.51.100.3"],
             ["198.51.100.4"], [503]),
        ]
        for what, env, held, probes, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.holding(env, held, probes), expected)

    def test_slot_comes_back_when_the_connection_ends(self):
        async def go(port):
            first = [await open_ws(port, "198.51.100.1") for _ in range(3)]
            try:
                self.assertEqual(await status_of(port, "198.51.100.1"), 503)
                await first.pop().close()
                deadline = asyncio.get_running_loop().time() + TIMEOUT
                while True:
                    status = await status_of(port, "198.51.100.1")
                    if status == 101 or asyncio.get_running_loop().time() > deadline:
                        return status
                    await asyncio.sleep(0.05)
            finally:
                await asyncio.gather(*(ws.close() for ws in first), return_exceptions=True)
        with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS": self.CAP,
                        "QUORVANTIS_TRUSTED_PROXIES": "127.0.0.1"}) as relay:
            self.assertEqual(run(go(relay.port)), 101)


XFF, FWD = "X-Forwarded-For", "Forwarded"


class ClientAddressHeaderTest(unittest.TestCase):
    """Behind a proxy that writes one of the two headers, the other is the client's
    own: it may neither dodge the cap nor take somebody else's slots."""

    def test_only_the_named_header_counts(self):
        victim = "198.51.100.1"
        cases = [
            # (what, setting, held (3 connections each), probes, their statuses)
            ("default: x-forwarded-for decides, a client's Forwarded cannot dodge", None,
             [[(XFF, victim)]], [[(XFF, victim), (FWD, "for=203.0.113.9")]], [503]),
            ("default: a client's Forwarded names nobody", None,
             [[(FWD, f"for={victim}")]], [[(XFF, victim)]], [101]),
            ("default: a stray quote hides not the address the proxy appended", None,
             [[(XFF, victim)]], [[(XFF, f'"203.0.113.9, {victim}')]], [503]),
            ("default: a stray quote leaves the proxy's own slots alone", None,
             [[(XFF, f'"203.0.113.9, {victim}')]], [None], [101]),
            ("forwarded: a client's X-Forwarded-For cannot dodge", "forwarded",
             [[(FWD, f"for={victim}")]], [[(FWD, f"for={victim}"), (XFF, "203.0.113.9")]], [503]),
            ("forwarded: a client's X-Forwarded-For takes no victim's slots", "forwarded",
             [[(XFF, victim), (FWD, "for=203.0.113.9")]], [[(FWD, f"for={victim}")]], [101]),
            ("forwarded: a stray quote hides not the element the proxy appended", "forwarded",
             [[(FWD, f"for={victim}")]], [[(FWD, f'for="203.0.113.9, for={victim}')]], [503]),
            ("forwarded, any letter case", "Forwarded",
             [[(FWD, f"for={victim}")]], [[(FWD, f"for={victim}"), (XFF, "203.0.113.9")]], [503]),
        ]
        for what, setting, held, probes, expected in cases:
            with self.subTest(what):
                env = {"QUORVANTIS_TRUSTED_PROXIES": "127.0.0.1"}
                if setting:
                    env["QUORVANTIS_CLIENT_ADDRESS_HEADER"] = setting
                self.assertEqual(holding(env, [sent for sent in held for _ in range(3)], probes), expected)


class Ipv6NetworkCapTest(unittest.TestCase):
    """One IPv6 site holds many /64 networks; its /48 has a cap of its own."""

    def test_connections_per_slash48(self):
        proxy = {"QUORVANTIS_TRUSTED_PROXIES": "127.0.0.1"}
        one_site = [f"2001:db8:1:{n}::1" for n in range(1, 7)]
        cases = [
            # (what, environment, held, probes, statuses); 3 per address
            ("the /48 holds at most its cap, over several /64", {**proxy, "QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48": "4"},
             one_site[:4], ["2001:db8:1:5::1", "2001:db8:2:1::1", "198.51.100.1"], [503, 101, 101]),
            ("unset, the /48 cap is twice the per-address cap", proxy,
             one_site, ["2001:db8:1:7::1", "2001:db8:2:1::1"], [503, 101]),
            ("the /64 keeps its own cap under a wider /48 cap", {**proxy, "QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48": "10"},
             ["2001:db8:1:1::1", "2001:db8:1:1::2", "2001:db8:1:1:ffff::9"], ["2001:db8:1:1::3", "2001:db8:1:2::1"],
             [503, 101]),
            ("ipv4 addresses have no wider cap", {**proxy, "QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48": "1"},
             ["198.51.100.1", "198.51.100.2", "198.51.100.3"], ["198.51.100.4"], [101]),
        ]
        for what, env, held, probes, expected in cases:
            with self.subTest(what):
                self.assertEqual(holding(env, held, probes), expected)

    def test_rooms_per_slash48(self):
        async def go(port):
            hosts = [await open_ws(port, address)
                     for address in ["2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:2:1::1"]]
            try:
                return [await create_room(ws, f"H{i}") for i, ws in enumerate(hosts)]
            finally:
                await asyncio.gather(*(ws.close() for ws in hosts), return_exceptions=True)
        with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_MAX_ROOMS_PER_ADDRESS": "1",
                        "QUORVANTIS_MAX_ROOMS_PER_IPV6_48": "2",
                        "QUORVANTIS_TRUSTED_PROXIES": "127.0.0.1"}) as relay:
            results = run(go(relay.port))
        self.assertIn('"joined"', results[0])
        self.assertIn('"joined"', results[1])
        self.assertIn('"Room capacity reached"', results[2])
        self.assertIn('"joined"', results[3])


class RoomsPerAddressTest(unittest.TestCase):
    def test_one_address_hosts_only_its_share(self):
        async def go(port):
            hosts = [await open_ws(port, "198.51.100.1") for _ in range(3)]
            other = await open_ws(port, "198.51.100.2")
            try:
                results = [await create_room(ws, f"H{i}") for i, ws in enumerate(hosts)]
                results.append(await create_room(other, "Other"))
                return results
            finally:
                await asyncio.gather(*(ws.close() for ws in hosts + [other]), return_exceptions=True)
        with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_MAX_ROOMS_PER_ADDRESS": "2",
                        "QUORVANTIS_TRUSTED_PROXIES": "127.0.0.1"}) as relay:
            results = run(go(relay.port))
        self.assertIn('"joined"', results[0])
        self.assertIn('"joined"', results[1])
        self.assertIn('"Room capacity reached"', results[2])
        self.assertIn('"joined"', results[3])


class LimitVariablesTest(unittest.TestCase):
    def test_unusable_values_end_start_up_naming_the_variable(self):
        for name, value in [("QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS", "0"),
                            ("QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS", "many"),
                            ("QUORVANTIS_MAX_ROOMS_PER_ADDRESS", "-1"),
                            ("QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48", "0"),
                            ("QUORVANTIS_MAX_ROOMS_PER_IPV6_48", "1.5"),
                            ("QUORVANTIS_CLIENT_ADDRESS_HEADER", "x-real-ip"),
                            ("QUORVANTIS_TRUSTED_PROXIES", "127.0.0.1, proxy.example")]:
            with self.subTest(name=name, value=value):
                done = run_binary(env={name: value})
                self.assertEqual(done.returncode, 1)
                self.assertIn(name.encode(), done.stderr)


if __name__ == "__main__":
    unittest.main()
