"""Per-address limits against the running relay: connections per client address,
with and without a trusted proxy, and rooms per address."""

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


def open_ws(port, forwarded_for=None):
    headers = {"X-Forwarded-For": forwarded_for} if forwarded_for else None
    return websockets.client.connect(f"ws://127.0.0.1:{port}/rooms", origin=ORIGIN,
                                     extra_headers=headers, ping_interval=None,
                                     open_timeout=TIMEOUT, close_timeout=2)


async def status_of(port, forwarded_for=None):
    """101 when the upgrade succeeds (the connection is then closed), else the status."""
    try:
        async with open_ws(port, forwarded_for):
            return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


class ConnectionsPerAddressTest(unittest.TestCase):
    CAP = "3"

    def holding(self, env, held, probes):
        """Opens `held` connections (forwarded-for values), then the status of each probe."""
        async def go(port):
            open_ = []
            try:
                for address in held:
                    open_.append(await open_ws(port, address))
                return [await status_of(port, address) for address in probes]
            finally:
                await asyncio.gather(*(ws.close() for ws in open_), return_exceptions=True)
        with Relay(env={"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS": self.CAP,
                        **env}) as relay:
            return run(go(relay.port))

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


class RoomsPerAddressTest(unittest.TestCase):
    def test_one_address_hosts_only_its_share(self):
        async def create(ws, name):
            await send(ws, {"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                            "data": DATA, "name": name, "settings": SETTINGS})
            while True:
                message = await asyncio.wait_for(ws.recv(), TIMEOUT)
                if isinstance(message, str) and ('"joined"' in message or '"error"' in message):
                    return message

        async def go(port):
            hosts = [await open_ws(port, "198.51.100.1") for _ in range(3)]
            other = await open_ws(port, "198.51.100.2")
            try:
                results = [await create(ws, f"H{i}") for i, ws in enumerate(hosts)]
                results.append(await create(other, "Other"))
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
                            ("QUORVANTIS_TRUSTED_PROXIES", "127.0.0.1, proxy.example")]:
            with self.subTest(name=name, value=value):
                done = run_binary(env={name: value})
                self.assertEqual(done.returncode, 1)
                self.assertIn(name.encode(), done.stderr)


if __name__ == "__main__":
    unittest.main()
